#include "platform/threads.h"

#include <pthread.h>

#include <cstring>

namespace tolvaren::platform {

void set_thread_name(const char* name) noexcept {
    // Linux limits thread names to 15 bytes plus the terminator.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

}  // namespace tolvaren::platform
