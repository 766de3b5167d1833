// The instance lock on Linux: flock() on the lock file. The lock belongs to
// the open file, which the kernel closes when the process dies; the
// descriptor is close-on-exec, so the helper programs the process starts
// (the folder dialog) never keep it alive.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/instance_lock.h"

namespace tolvaren::platform {

namespace {
std::string os_message(int code) { return std::system_category().message(code); }
}  // namespace

std::expected<InstanceLock, LockFailure> InstanceLock::acquire(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(LockFailure{false, os_message(errno)});
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        ::close(fd);
        return std::unexpected(LockFailure{code == EWOULDBLOCK, os_message(code)});
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> InstanceLock::write_note(std::string_view note) {
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(os_message(errno));
    size_t done = 0;
    while (done < note.size()) {
        const ssize_t n = ::pwrite(fd_, note.data() + done, note.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_message(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

std::string read_instance_note(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string note;
    char buffer[256];
    // A note is one short line; anything longer is not one of ours.
    while (note.size() < 1024) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        note.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return note;
}

}  // namespace tolvaren::platform
