#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux_error.h"

namespace tolvaren::platform {

namespace {

// A file descriptor closed when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) noexcept : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::expected<void, std::string> check_writable(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return os_error(errno);
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return std::unexpected(std::string("file is read-only"));
    // The kernel decides for the effective user, with its groups, ACLs and a
    // read-only mount. (Opening the file for writing would tell the same but
    // make file watchers see a write.)
    if (::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return os_error(errno);
    return {};
}

std::expected<void, CreateError> create_new_file(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.fd < 0) return std::unexpected(CreateError{errno == EEXIST, std::system_category().message(errno)});
    return {};
}

std::expected<void, std::string> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Every read and write is checked: on a full disk a copy must fail, never
    // end short. `to` is not created again if someone removed it meanwhile.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return os_error(errno);
    Fd out(::open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (out.fd < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return os_error(errno);
    std::vector<char> buffer(1 << 20);
    off_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_error(errno);
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return os_error(errno);
            if (w == 0) return os_error(ENOSPC);
            done += w;
        }
        copied += n;
    }
    if (copied != st.st_size) return std::unexpected(std::string("the file changed while it was being copied"));
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return os_error(errno);
    return {};
}

std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return os_error(errno);
    struct stat now {};
    if (::stat(to.c_str(), &now) != 0) return os_error(errno);
    // Owner and group first (changing them clears set-id bits). Only root
    // may give a file away, and a user may pick only a group of their own:
    // a copy that cannot keep both must not take the original's place, so
    // a file this user cannot keep as it is counts as read-only for them.
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) && ::chown(to.c_str(), st.st_uid, st.st_gid) != 0) {
        if (errno == EPERM) return std::unexpected(std::string("file is read-only"));
        return os_error(errno);
    }
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return os_error(errno);
    // Extended attributes, access lists among them ("system.posix_acl_access"),
    // after the mode, which would otherwise change an access list's mask.
    std::string names;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return {};
            return os_error(errno);
        }
        names.resize(static_cast<size_t>(size));
        const ssize_t got = ::listxattr(from.c_str(), names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<size_t>(got));
            break;
        }
        if (errno != ERANGE) return os_error(errno);  // the list grew meanwhile: ask again
    }
    auto value_of = [](const std::filesystem::path& file, const char* name) -> std::optional<std::string> {
        for (;;) {
            const ssize_t size = ::getxattr(file.c_str(), name, nullptr, 0);
            if (size < 0) return std::nullopt;
            std::string value(static_cast<size_t>(size), '\0');
            const ssize_t got = ::getxattr(file.c_str(), name, value.data(), value.size());
            if (got >= 0) {
                value.resize(static_cast<size_t>(got));
                return value;
            }
            if (errno != ERANGE) return std::nullopt;
        }
    };
    for (size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        const auto value = value_of(from, name);
        if (!value) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return os_error(errno);
        }
        // A label the system gave the new file already may not be ours to set.
        if (value_of(to, name) == value) continue;
        if (::setxattr(to.c_str(), name, value->data(), value->size(), 0) != 0) {
            if (errno == EPERM) return std::unexpected(std::string("file is read-only"));
            return os_error(errno);
        }
    }
    return {};
}

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return os_error(errno);
    if (::fsync(fd.fd) != 0) return os_error(errno);
    return {};
}

std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return os_error(errno);
    // The rename lives in the folder: flush it too so it survives a power
    // cut. The file is already replaced, so a failure here changes nothing
    // the caller could act on.
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) (void)::fsync(dir.fd);
    return {};
}

}  // namespace tolvaren::platform
