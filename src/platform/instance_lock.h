// One running program per library: a lock held on a file in the data
// folder for the life of the process. The system releases it when the
// process ends in any way, so a killed program never leaves it behind.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tolvaren::platform {

struct LockFailure {
    bool held = false;    // another process holds the lock
    std::string message;  // otherwise: why the file could not be locked
};

class InstanceLock {
public:
    // Creates `file` when missing and locks it without waiting. Fails with
    // `held` while another process holds it, or with the system's
    // description. UI thread, at start-up.
    static std::expected<InstanceLock, LockFailure> acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    // Releases the lock.
    ~InstanceLock();

    // Replaces the file's text with `note`: what a later start needs to
    // reach this process (its bus name). Fails with the system's description.
    std::expected<void, std::string> write_note(std::string_view note);

private:
#ifdef _WIN32
    explicit InstanceLock(void* handle) noexcept : handle_(handle) {}
    void* handle_ = nullptr;
#else
    explicit InstanceLock(int fd) noexcept : fd_(fd) {}
    int fd_ = -1;
#endif
};

// The note the lock's holder left in `file`: empty when there is none yet
// or the file cannot be read. Any thread.
std::string read_instance_note(const std::filesystem::path& file);

}  // namespace tolvaren::platform
