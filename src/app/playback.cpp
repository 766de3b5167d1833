// Starting tracks, the play order and the engine's reports, on the UI thread.
#include <cstdio>
#include <type_traits>
#include <variant>

#include "app/app.h"

namespace tolvaren {

void App::play_track(size_t index) { tolvaren::play_track(transport, tracks(), index, engine.commands, visible()); }

std::optional<size_t> App::next_index() const { return tolvaren::next_index(transport, tracks(), visible()); }

std::optional<size_t> App::previous_index() const { return tolvaren::previous_index(transport, tracks(), visible()); }

void App::on_track_finished() { tolvaren::on_track_finished(transport, tracks(), visible(), engine.commands); }

void App::prepare_next_track() { tolvaren::prepare_next(transport, tracks(), visible(), engine.commands); }

void App::apply_transport_requests() {
    // Taken first: a request never adds another, but the list is ours alone
    // once taken.
    std::vector<TransportRequest> requests;
    requests.swap(transport_requests);
    for (const TransportRequest& r : requests) {
        apply_transport_request(transport, r, tracks(), visible(), engine.commands);
        if (auto* l = std::get_if<treq::SetLoudness>(&r)) {
            if (auto stored = db.set_setting("loudness", loudness_mode_name(l->mode)); !stored)
                std::fprintf(stderr, "cannot store the loudness setting: %s\n", stored.error().message.c_str());
        }
    }
}

void App::drain_engine_events() {
    for (;;) {
        auto received = engine.events.try_recv();
        if (!received.has_value()) return;  // empty or closed: nothing more this frame
        std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                const bool stale = e.serial != transport.play_serial;
                if constexpr (std::is_same_v<E, ev::Progress>) {
                    if (!stale && !transport.seeking) {
                        transport.position = e.position;
                        transport.duration = e.duration;
                    }
                } else if constexpr (std::is_same_v<E, ev::Finished>) {
                    if (!stale) on_track_finished();
                } else if constexpr (std::is_same_v<E, ev::Advanced>) {
                    // Stale when a Play came after the track it followed.
                    if (e.previous == transport.play_serial) advance_to_prepared(transport, tracks(), e.serial);
                } else {
                    std::fprintf(stderr, "[audio] %s\n", e.text.c_str());
                    // A track that cannot be played shows as stopped, not as
                    // playing silently at 00:00. It stays the current track.
                    if (!stale) transport.playing = PlayState::Stopped;
                }
            },
            received.value());
    }
}

}  // namespace tolvaren
