// The library's in-memory records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/duration.h"

namespace tolvaren {

// A file path as the operating system's native string (bytes on Linux). Kept
// as a plain string because std::filesystem::path splits itself into
// components on construction, which costs ~300 bytes and ~1 µs per track in a
// 100,000-track library. Use fs_path() for file-system calls.
using PathString = std::filesystem::path::string_type;
using PathView = std::basic_string_view<PathString::value_type>;

struct Track;

// Whether a track's file is there to be played, as far as the library knows:
// Missing when it was deleted or not found by a rescan; Offline when the
// registered folder holding it is itself missing (an unmounted drive, a
// share that is offline); Removed once the user removed the missing tracks
// (the row is gone from the database and the track from every list).
enum class FileState : uint8_t { Present, Missing, Offline, Removed };

// A track as the library holds it: its texts are views into the store that
// owns them (see TrackStore), valid until that store next changes.
struct TrackView {
    PathView path;
    std::string_view title;
    std::string_view artist;
    std::string_view album;
    Duration duration;
    int64_t id = 0;

    std::filesystem::path fs_path() const { return std::filesystem::path(path); }
    Track to_track() const;
};

struct Track {
    PathString path;
    std::string title;
    std::string artist;
    std::string album;
    Duration duration;
    int64_t id = 0;  // row id in the database; 0 for a track not stored yet

    std::filesystem::path fs_path() const { return std::filesystem::path(path); }
    TrackView view() const noexcept { return TrackView{path, title, artist, album, duration, id}; }

    friend bool operator==(const Track&, const Track&) = default;
    friend bool operator==(const Track& a, const TrackView& b) noexcept {
        return a.id == b.id && a.duration == b.duration && a.path == b.path && a.title == b.title &&
               a.artist == b.artist && a.album == b.album;
    }
};

inline Track TrackView::to_track() const {
    return Track{PathString(path), std::string(title), std::string(artist), std::string(album), duration, id};
}

struct Playlist {
    std::string name;
    int64_t id = 0;

    friend bool operator==(const Playlist&, const Playlist&) = default;
};

}  // namespace tolvaren
