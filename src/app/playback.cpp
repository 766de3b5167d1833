// Starting tracks, the play order and the engine's reports, on the UI thread.
#include <cstdio>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "audio/play_order.h"

namespace tolvaren {

void App::play_track(size_t index) {
    if (index >= tracks.size()) return;
    // Each Play gets a new number; the engine echoes it in its reports, so
    // reports about an earlier track can be told apart and dropped.
    ++play_serial;
    (void)engine.commands.send(cmd::Play{tracks[index].path, tracks[index].duration, play_serial});
    current = index;
    playing = PlayState::Playing;
    position = Duration{};
}

std::optional<size_t> App::next_index() const {
    return tolvaren::next_index(visible, current, shuffle, repeat, wall_clock_subsecond_nanos());
}

std::optional<size_t> App::previous_index() const {
    return tolvaren::previous_index(visible, current, repeat, position);
}

void App::on_track_finished() {
    if (repeat == RepeatMode::One) {
        if (current && *current < tracks.size()) {
            const PlayState state = playing;
            play_track(*current);
            playing = state;
        }
        return;
    }
    auto next = next_index();
    if (!next) {
        playing = PlayState::Stopped;  // the last track stays shown with its final position
        return;
    }
    if (*next >= tracks.size()) return;
    const PlayState state = playing;
    play_track(*next);
    playing = state;
}

void App::drain_engine_events() {
    for (;;) {
        auto received = engine.events.try_recv();
        if (!received.has_value()) return;  // empty or closed: nothing more this frame
        std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                const bool stale = e.serial != play_serial;
                if constexpr (std::is_same_v<E, ev::Progress>) {
                    if (!stale && !seeking) {
                        position = e.position;
                        duration = e.duration;
                    }
                } else if constexpr (std::is_same_v<E, ev::Finished>) {
                    if (!stale) on_track_finished();
                } else {
                    std::fprintf(stderr, "[audio] %s\n", e.text.c_str());
                    // A track that cannot be played shows as stopped, not as
                    // playing silently at 00:00. It stays the current track.
                    if (!stale) playing = PlayState::Stopped;
                }
            },
            received.value());
    }
}

}  // namespace tolvaren
