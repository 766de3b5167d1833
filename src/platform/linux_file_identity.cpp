/*
 * Turns stat results into plain values: device and inode identify a folder, and a file's stamp
 * adds size, modification time and status-change time. Both calls follow symbolic links, so a link
 * yields its target's values.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/linux_error.h"

namespace tolvaren::platform {

std::optional<FolderId> folder_id(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    return FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return os_error(errno);
    // 2 s and 5 ns become 2000000005.
    auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace tolvaren::platform
