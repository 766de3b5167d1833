#include "platform/platform.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "util/text.h"

namespace tolvaren::platform {

namespace {

std::unexpected<std::string> os_error(int code) { return std::unexpected(std::system_category().message(code)); }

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

std::filesystem::path data_base_dir() {
    // An XDG path must be absolute to count; a relative one is ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    if (const char* home = std::getenv("HOME"); home && home[0] != '\0') {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::filesystem::path(".");
}

std::filesystem::path data_dir() { return data_base_dir() / "tolvaren"; }

void set_thread_name(const char* name) noexcept {
    // Linux limits thread names to 15 bytes plus the terminator.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace tolvaren::platform

namespace tolvaren::platform {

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

std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return os_error(errno);
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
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

namespace tolvaren::platform {

std::optional<FolderId> folder_id(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::string path_to_bytes(const std::filesystem::path::string_type& path) { return path; }

std::filesystem::path::string_type path_from_bytes(std::string bytes) { return bytes; }

std::optional<std::string> file_name_text(const std::filesystem::path& file) {
    std::string name = file.filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::FILE* open_file(const std::filesystem::path& file, bool writable) {
    return std::fopen(file.c_str(), writable ? "rb+" : "rb");
}

int seek_file(std::FILE* file, int64_t offset, int whence) noexcept {
    return ::fseeko(file, static_cast<off_t>(offset), whence);
}

int64_t tell_file(std::FILE* file) noexcept { return ::ftello(file); }

std::FILE* open_file_for_writing(const std::filesystem::path& file) { return std::fopen(file.c_str(), "wbe"); }

std::expected<void, std::string> flush_file(std::FILE* file) {
    if (::fdatasync(::fileno(file)) != 0) return os_error(errno);
    return {};
}

std::expected<void, std::string> truncate_file(std::FILE* file, int64_t length) {
    if (::ftruncate(::fileno(file), static_cast<off_t>(length)) != 0) return os_error(errno);
    return {};
}

}  // namespace tolvaren::platform
