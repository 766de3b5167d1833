// Starting tracks, the play order and the engine's reports, on the UI thread.
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "ui/controls.h"

namespace tolvaren {

namespace {

// The bar's note while the sound output is lost.
constexpr const char* kOutputLostNote = "Audio output lost: trying again";
constexpr std::string_view kCannotPlay = "Cannot play: ";

// A Play that failed: always a line on standard error; for the track the
// bar shows, it shows as stopped, not as playing silently at 00:00, with its
// own length rather than the one before's. It stays the current track; the
// bar says why for a moment.
void on_play_error(Transport& transport, const TrackStore& tracks, const ev::Error& e) {
    if (e.reason.empty()) std::fprintf(stderr, "[audio] %s\n", e.text.c_str());
    else std::fprintf(stderr, "[audio] %s (%s)\n", e.text.c_str(), e.reason.c_str());
    if (e.serial != transport.play_serial) return;  // a Play since replaced it
    transport.playing = PlayState::Stopped;
    transport.position = Duration{};
    if (transport.current && *transport.current < tracks.size()) transport.duration = tracks[*transport.current].duration;
    show_note(transport, std::string(kCannotPlay) + (e.reason.empty() ? std::string("unreadable file") : e.reason));
}

}  // namespace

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
                if constexpr (std::is_same_v<E, ev::Progress>) {
                    if (e.serial != transport.play_serial) return;
                    // A track plays: why the one before could not is old news.
                    if (transport.note && transport.note->text.starts_with(kCannotPlay)) transport.note.reset();
                    if (!transport.seeking) {
                        transport.position = e.position;
                        transport.duration = e.duration;
                    }
                } else if constexpr (std::is_same_v<E, ev::Finished>) {
                    if (e.serial == transport.play_serial) on_track_finished();
                } else if constexpr (std::is_same_v<E, ev::Advanced>) {
                    // Stale when a Play came after the track it followed.
                    if (e.previous == transport.play_serial) advance_to_prepared(transport, tracks(), e.serial);
                } else if constexpr (std::is_same_v<E, ev::Error>) {
                    on_play_error(transport, tracks(), e);
                    // A file that could not be played is looked for: one that
                    // is gone is marked so, and the play order passes it by.
                    if (e.serial == transport.play_serial && transport.current && *transport.current < tracks().size())
                        check_files({tracks()[*transport.current].id});
                } else if constexpr (std::is_same_v<E, ev::OutputLost>) {
                    // The engine has said why on standard error.
                    show_note(transport, kOutputLostNote, kNoteUntilCleared);
                } else {
                    static_assert(std::is_same_v<E, ev::OutputBack>);
                    clear_note(transport, kOutputLostNote);
                }
            },
            received.value());
    }
}

}  // namespace tolvaren
