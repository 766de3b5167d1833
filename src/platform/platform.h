// The few operating-system facilities the program needs, one implementation
// per platform (linux.cpp, windows.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaren::platform {

// The per-user folder that holds application data: the roaming application-data
// folder on Windows; $XDG_DATA_HOME, else ~/.local/share on Linux. "." when
// none can be found.
std::filesystem::path data_base_dir();

// data_base_dir() joined with "tolvaren".
std::filesystem::path data_dir();

// Names the calling thread (shown by debuggers and `top -H`). Best effort.
void set_thread_name(const char* name) noexcept;

// Shows the desktop's choose-a-folder dialog without an owner window and blocks
// until it closes. Returns the chosen folder, or nothing when the user
// cancelled or no dialog could be shown. Runs on the "folder-dialog" thread.
std::optional<std::filesystem::path> pick_folder();

// Replacing a file safely: a complete new copy is made beside it, flushed to
// disk and renamed over it, so that a crash at any moment leaves either the
// old or the new file. Any thread; every failure is the system's description.

// Fails when the user may not change `file`: it has the read-only attribute
// (no write permission bit on Linux, which stops even root here) or the
// system denies this user writing to it. Nothing is changed.
std::expected<void, std::string> check_writable(const std::filesystem::path& file);

// Creates a new, empty file in `folder` with a unique name whose extension is
// "tmp" (never an audio extension, so a scan skips it) and returns its path.
std::expected<std::filesystem::path, std::string> create_temp_file(const std::filesystem::path& folder);

// Gives `to` the permission bits (Windows: the attributes) of `from`, and on
// Linux also its owner and group where the process may set them.
std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces the file's data and metadata out to the storage device.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file);

// Puts `source` in place of `target` (both in the same folder) in one atomic
// step, and makes that change itself durable.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace tolvaren::platform
