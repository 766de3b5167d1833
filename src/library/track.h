// The library's in-memory records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/duration.h"

namespace tolvaren {

struct Track {
    std::filesystem::path path;
    std::string title;
    std::string artist;
    std::string album;
    Duration duration;
    int64_t id = 0;  // row id in the database; 0 for a track not stored yet

    friend bool operator==(const Track&, const Track&) = default;
};

struct Playlist {
    std::string name;
    int64_t id = 0;

    friend bool operator==(const Playlist&, const Playlist&) = default;
};

}  // namespace tolvaren
