#include "platform/data_dir.h"

#include <cstdlib>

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

}  // namespace tolvaren::platform
