// The library's in-memory records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/duration.h"

namespace tolvaren {

// A file path as the operating system's native string (bytes on Linux). Kept
// as a plain string because std::filesystem::path splits itself into
// components on construction, which costs ~300 bytes and ~1 µs per track in a
// 100,000-track library. Use fs_path() for file-system calls.
using PathString = std::filesystem::path::string_type;

struct Track {
    PathString path;
    std::string title;
    std::string artist;
    std::string album;
    Duration duration;
    int64_t id = 0;  // row id in the database; 0 for a track not stored yet

    std::filesystem::path fs_path() const { return std::filesystem::path(path); }

    friend bool operator==(const Track&, const Track&) = default;
};

struct Playlist {
    std::string name;
    int64_t id = 0;

    friend bool operator==(const Playlist&, const Playlist&) = default;
};

}  // namespace tolvaren
