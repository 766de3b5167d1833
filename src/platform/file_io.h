// Opening files as stdio streams, whatever characters their paths hold.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaren::platform {

// Opens a file for reading ("rb") or for reading and writing ("rb+"),
// whatever characters its path holds. While it is open, other programs (and
// threads) may still read, write, rename and delete the file, as on Linux.
// Null with errno set on failure.
std::FILE* open_file(const std::filesystem::path& file, bool writable);

// Opens a file for writing from its start, created if missing and emptied
// if not. Null with errno set on failure.
std::FILE* open_file_for_writing(const std::filesystem::path& file);

// Forces what was written through a stdio stream (already flushed from its
// buffer) out to the storage device.
std::expected<void, std::string> flush_file(std::FILE* file);

// The size of an open file, when it is a regular file (not a folder, a
// device or a pipe); none otherwise or when the system cannot say.
std::optional<int64_t> regular_file_size(std::FILE* file) noexcept;

// Moves a stdio stream's position and reads it, with 64-bit offsets on every
// system. Return 0 / the position, or -1 with errno set, like fseek / ftell.
int seek_file(std::FILE* file, int64_t offset, int whence) noexcept;
int64_t tell_file(std::FILE* file) noexcept;

// Cuts a file open for writing (its stdio buffer already flushed) to
// `length` bytes, or extends it with zeros.
std::expected<void, std::string> truncate_file(std::FILE* file, int64_t length);

}  // namespace tolvaren::platform
