/*
 * Wraps stdio streams with 64-bit offsets, plus size, sync and truncate calls made on the
 * descriptor beneath. Those bypass stdio's own buffer, so bytes still held there must be pushed
 * out with fflush first.
 */
#include "platform/file_io.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/linux_error.h"

namespace tolvaren::platform {

std::FILE* open_file(const std::filesystem::path& file, bool writable) {
    // Neither mode creates a missing file or empties an existing one.
    return std::fopen(file.c_str(), writable ? "rb+" : "rb");
}

int seek_file(std::FILE* file, int64_t offset, int whence) noexcept {
    return ::fseeko(file, static_cast<off_t>(offset), whence);
}

int64_t tell_file(std::FILE* file) noexcept { return ::ftello(file); }

std::optional<int64_t> regular_file_size(std::FILE* file) noexcept {
    struct stat st {};
    // Pipes and devices have no meaningful st_size, so they give none.
    if (::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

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
