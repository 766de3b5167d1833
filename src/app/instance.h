// One running program per library: the start-up check that comes before
// the window and the database, and what a second start does instead.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/instance_lock.h"

namespace tolvaren {

// The lock file in the data folder.
inline constexpr const char* kInstanceLockName = "instance.lock";

// Takes the library's instance lock in `data_dir` (created when missing).
// When another process holds it, asks that one to raise its window and
// gives the exit status for this start: 0 after "Tolvaren is already
// running: raised its window" on standard output, 1 after "Tolvaren is
// already running" on standard error when it could not be reached (no
// session bus). When the lock cannot be taken at all, says why on standard
// error and gives 1: without the lock nothing stops a second copy from
// scanning and re-tagging the same files. The line is "cannot lock <file>:
// <reason>" for a lock file that exists (someone else's, read-only), and
// "failed to open library database: <reason>" when no lock file can be made
// (the data folder is blocked or not writable). Main thread.
std::expected<platform::InstanceLock, int> claim_library(const std::filesystem::path& data_dir);

// What the lock's holder leaves for later starts: the bus name of its media
// controls, or none. Main thread.
void leave_instance_note(platform::InstanceLock& lock, const std::optional<std::string>& bus_name);

}  // namespace tolvaren
