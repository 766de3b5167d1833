#include <windows.h>

#include "platform/file_clock.h"

namespace tolvaren::platform {

int64_t file_clock_now_ns() noexcept {
    // The same 100-ns steps since 1601 as a file's LastWriteTime.
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    ULARGE_INTEGER steps{};
    steps.LowPart = now.dwLowDateTime;
    steps.HighPart = now.dwHighDateTime;
    return static_cast<int64_t>(steps.QuadPart) * 100;
}

}  // namespace tolvaren::platform
