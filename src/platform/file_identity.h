// Which file or folder a path leads to, and whether a file is still the one
// that was read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaren::platform {

// What makes a folder the same folder however it was reached (through links
// or junctions): device and inode on Linux, volume and file index on Windows.
struct FolderId {
    uint64_t volume = 0;
    uint64_t file = 0;
    friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// The identity of the folder `dir` (links followed), or none when it cannot
// be read. Any thread.
std::optional<FolderId> folder_id(const std::filesystem::path& dir);

// What tells whether a file is still the one that was read: which file it
// is (device and inode on Linux, volume serial and file index on Windows),
// its size, the time its content was last written, and the time anything
// about it last changed (which a program that sets the write time back
// cannot set back).
struct FileStamp {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t written_ns = 0;
    int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `file` (links followed), or the system's description of why
// it cannot be read. Any thread.
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file);

}  // namespace tolvaren::platform
