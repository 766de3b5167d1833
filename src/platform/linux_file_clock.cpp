/*
 * Reads the wall clock as nanoseconds since 1970; resetting the system clock shifts it.
 */
#include <time.h>

#include "platform/file_clock.h"

namespace tolvaren::platform {

int64_t file_clock_now_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace tolvaren::platform
