// Windows error codes as text, and the file handle, for the Windows side of
// the platform layer.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <expected>
#include <string>

namespace tolvaren::platform {

// The message the system has for `code`, in UTF-8 (asked for in UTF-16, so
// that it reads right in any language of Windows), without its line break;
// "system error N" when there is none. Any thread.
std::string windows_error_text(DWORD code);

// windows_error_text as a failed result.
inline std::unexpected<std::string> win_error(DWORD code) { return std::unexpected(windows_error_text(code)); }

// The calling thread's last error as a failed result.
inline std::unexpected<std::string> last_error() { return win_error(GetLastError()); }

// A file handle closed when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) noexcept : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Files are opened letting others read, write, rename and delete them, as on Linux.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace tolvaren::platform
