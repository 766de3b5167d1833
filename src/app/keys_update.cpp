// The keyboard's requests, carried out on the UI thread before the layout.
#include "app/app.h"

namespace tolvaren {

// Transport keys are only queued, behind the media commands drained earlier this frame;
// apply_transport_requests runs them after the layout.
void App::apply_key_requests(const KeyRequests& keys) {
    if (!keys.any()) return;
    if (keys.play_pause) transport_requests.push_back(treq::PlayPause{});
    if (keys.previous) transport_requests.push_back(treq::Previous{});
    if (keys.next) transport_requests.push_back(treq::Next{});
    if (keys.stop) transport_requests.push_back(treq::Stop{});
    // An absolute target from the current volume: 2 steps at 0.5 ask for 0.5 + 2 * kVolumeStep.
    if (keys.volume_steps != 0)
        transport_requests.push_back(
            treq::SetVolume{transport.volume + static_cast<float>(keys.volume_steps) * kVolumeStep});
    if (keys.focus_search) list.focus_search = true;
    // Copied only when set, so other keys leave list.scroll alone.
    if (keys.scroll) list.scroll = keys.scroll;
    if (keys.close_menus) close_menus();
}

}  // namespace tolvaren
