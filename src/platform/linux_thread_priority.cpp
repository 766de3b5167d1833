#include "platform/thread_priority.h"

#include <sched.h>

#include <cerrno>

namespace tolvaren::platform {

std::expected<void, int> make_current_thread_realtime() noexcept {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    // SCHED_RESET_ON_FORK: whatever the thread starts runs as an ordinary thread.
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace tolvaren::platform
