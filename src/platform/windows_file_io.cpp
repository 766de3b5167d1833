/*
 * Gives C streams over files opened with CreateFileW, so that the sharing mode can be chosen.
 * Opening passes ownership along a chain, from handle to descriptor to stream, and each failed
 * step closes what it holds; afterwards fclose on the stream releases all of it. The other
 * functions go back from an open stream to its descriptor or handle, below the stdio buffer, so
 * buffered writes must be flushed before their effect counts.
 */
#include "platform/file_io.h"
#include "platform/windows_error.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

namespace tolvaren::platform {

std::FILE* open_file(const std::filesystem::path& file, bool writable) {
    // _wfopen would refuse others the right to rename or delete the file
    // while it is open (the player holds a file for as long as it plays).
    const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE h = CreateFileW(file.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES
                                                                                  : EIO;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), writable ? _O_RDWR | _O_BINARY : _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    // The mode has to agree with the access above; "rb+" neither creates nor empties the file.
    std::FILE* f = _fdopen(fd, writable ? "rb+" : "rb");
    if (f == nullptr) _close(fd);  // closes the handle too
    return f;
}

int seek_file(std::FILE* file, int64_t offset, int whence) noexcept { return _fseeki64(file, offset, whence); }

int64_t tell_file(std::FILE* file) noexcept { return _ftelli64(file); }

std::optional<int64_t> regular_file_size(std::FILE* file) noexcept {
    const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    // Pipes, consoles and folders have no size to report. The order matters: the handle is checked
    // before it is used, and `info` is read only once it has been filled.
    if (h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return std::nullopt;
    return static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
}

std::FILE* open_file_for_writing(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // A sharing violation is EIO here, unlike in open_file.
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) _close(fd);
    return f;
}

std::expected<void, std::string> flush_file(std::FILE* file) {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) return last_error();
    return {};
}

// Also lengthens a shorter file, filling it with zeros. The stream's position is not moved.
std::expected<void, std::string> truncate_file(std::FILE* file, int64_t length) {
    const errno_t e = _chsize_s(_fileno(file), length);
    if (e != 0) return std::unexpected(std::string(std::strerror(e)));
    return {};
}

}  // namespace tolvaren::platform
