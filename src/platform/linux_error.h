// The system's description of an errno value, for the Linux side of the
// platform layer.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace tolvaren::platform {

inline std::unexpected<std::string> os_error(int code) {
    return std::unexpected(std::system_category().message(code));
}

}  // namespace tolvaren::platform
