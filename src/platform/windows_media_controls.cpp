// Windows offers no session bus: the media controls are not started there.
#include "platform/media_controls.h"

namespace tolvaren::platform {

std::expected<MediaControls, std::string> start_media_controls(std::function<void()>) {
    return std::unexpected(std::string("no session bus on Windows"));
}

std::expected<void, std::string> raise_media_player(const std::string&, std::chrono::milliseconds) {
    return std::unexpected(std::string("no session bus on Windows"));
}

}  // namespace tolvaren::platform
