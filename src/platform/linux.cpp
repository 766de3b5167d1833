#include "platform/platform.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace tolvaren::platform {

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
