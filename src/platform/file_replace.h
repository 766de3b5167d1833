// Replacing a file safely.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tolvaren::platform {

// A complete new copy is made beside it, flushed to
// disk and renamed over it, so that a crash at any moment leaves either the
// old or the new file. Any thread; every failure is the system's description.

// Fails when the user may not change `file`: it has the read-only attribute
// (no write permission bit on Linux, which stops even root here) or the
// system denies this user writing to it. Nothing is changed.
std::expected<void, std::string> check_writable(const std::filesystem::path& file);

// Why a new file could not be made: `exists` when the name is taken.
struct CreateError {
    bool exists = false;
    std::string text;  // the system's description
};

// Creates `file`, new and empty; fails when anything has that name already.
std::expected<void, CreateError> create_new_file(const std::filesystem::path& file);

// Replaces the content of `to`, an existing file, by a copy of `from`'s.
std::expected<void, std::string> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `to` the permission bits (Windows: the attributes) of `from`; on
// Linux also its owner, group and extended attributes (access lists
// included). Fails with "file is read-only" when this user may not give
// `to` the owner, group or an attribute `from` has.
std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces the file's data and metadata out to the storage device.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file);

// Puts `source` in place of `target` (both in the same folder) in one atomic
// step, and makes that change itself durable.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tolvaren::platform
