/*
 * Raises the calling thread to time-critical priority, the highest level within its process's
 * priority class, returning the Windows error code on failure.
 */
#include "platform/thread_priority.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tolvaren::platform {

std::expected<void, int> make_current_thread_realtime() noexcept {
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
        return std::unexpected(static_cast<int>(GetLastError()));
    return {};
}

}  // namespace tolvaren::platform
