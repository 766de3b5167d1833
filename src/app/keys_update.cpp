// The keyboard's requests, carried out on the UI thread before the layout.
#include "app/app.h"

namespace tolvaren {

void App::apply_key_requests(const KeyRequests& keys) {
    if (!keys.any()) return;
    if (keys.play_pause) toggle_pause(transport, engine.commands);
    if (keys.previous) play_previous(transport, tracks(), visible(), engine.commands);
    if (keys.next) play_next(transport, tracks(), visible(), engine.commands);
    if (keys.stop) stop(transport, engine.commands);
    if (keys.volume_steps != 0)
        set_volume(transport, transport.volume + static_cast<float>(keys.volume_steps) * kVolumeStep, engine.commands);
    if (keys.focus_search) list.focus_search = true;
    if (keys.scroll) list.scroll = keys.scroll;
    if (keys.close_menus) close_menus();
}

}  // namespace tolvaren
