// The desktop's media controls as the UI thread sees them: their commands
// carried out as the transport bar's buttons, and the state they show.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "app/app.h"

namespace tolvaren {

namespace {

using platform::MediaLoop;
using platform::MediaStatus;
namespace media = platform::media;

// A position this far from where playing would have taken it since the
// last state sent is a jump (a seek), not the engine's report running late.
constexpr int64_t kJumpUs = 1'000'000;

int64_t micros(Duration d) {
    return static_cast<int64_t>(d.secs) * 1'000'000 + static_cast<int64_t>(d.nanos / 1000);
}

// Negative positions are the start; positions too large for nanoseconds stay
// as far out as they go.
Duration from_micros(int64_t us) {
    constexpr int64_t kMaxMicros = static_cast<int64_t>(std::numeric_limits<uint64_t>::max() / 1000);
    return Duration::from_nanos(static_cast<uint64_t>(std::clamp<int64_t>(us, 0, kMaxMicros)) * 1000);
}

// a + b, held at the ends of int64_t instead of wrapping: a client may send
// any offset, INT64_MAX included.
int64_t saturating_add(int64_t a, int64_t b) noexcept {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

MediaStatus status_of(PlayState s) {
    switch (s) {
        case PlayState::Playing: return MediaStatus::Playing;
        case PlayState::Paused: return MediaStatus::Paused;
        case PlayState::Stopped: break;
    }
    return MediaStatus::Stopped;
}

MediaLoop loop_of(RepeatMode r) {
    switch (r) {
        case RepeatMode::One: return MediaLoop::Track;
        case RepeatMode::All: return MediaLoop::Playlist;
        case RepeatMode::Off: break;
    }
    return MediaLoop::None;
}

RepeatMode repeat_of(MediaLoop l) {
    switch (l) {
        case MediaLoop::Track: return RepeatMode::One;
        case MediaLoop::Playlist: return RepeatMode::All;
        case MediaLoop::None: break;
    }
    return RepeatMode::Off;
}

// Equal apart from the position, which moves by itself while playing.
bool same_but_position(const platform::MediaState& a, const platform::MediaState& b) {
    return a.status == b.status && a.track == b.track && a.volume == b.volume && a.shuffle == b.shuffle &&
           a.loop == b.loop && a.can_go_next == b.can_go_next && a.can_go_previous == b.can_go_previous &&
           a.can_play == b.can_play && a.can_pause == b.can_pause && a.can_seek == b.can_seek;
}

// Where the position of `sent` would be at `now`.
int64_t expected_position(const platform::MediaState& sent, std::chrono::steady_clock::time_point now) {
    int64_t us = sent.position_us;
    if (sent.status == MediaStatus::Playing)
        us += std::chrono::duration_cast<std::chrono::microseconds>(now - sent.taken_at).count();
    if (sent.track && sent.track->length_us > 0) us = std::min(us, sent.track->length_us);
    return us;
}

}  // namespace

platform::MediaState App::media_state() const {
    platform::MediaState s;
    s.status = status_of(transport.playing);
    const bool has_track = transport.current && *transport.current < tracks().size();
    if (has_track) {
        const TrackView t = tracks()[*transport.current];
        // The library's length; the engine's until the library knows one.
        const Duration length = t.duration.is_zero() ? transport.duration : t.duration;
        s.track = platform::MediaTrack{t.id, std::string(t.title), std::string(t.artist), std::string(t.album), micros(length)};
    }
    s.position_us = micros(transport.position);
    s.taken_at = std::chrono::steady_clock::now();
    s.volume = transport.volume;
    s.shuffle = transport.shuffle;
    s.loop = loop_of(transport.repeat);
    // Whether next would start a track does not depend on the shuffle's pick.
    s.can_go_next =
        tolvaren::next_index(visible(), transport.current, transport.shuffle, transport.repeat, 0, &tracks()).has_value();
    s.can_go_previous = tolvaren::previous_index(transport, tracks(), visible()).has_value();
    // Play/pause does nothing while stopped; a stopped engine has nothing to seek in.
    s.can_play = s.can_pause = transport.playing != PlayState::Stopped;
    s.can_seek = has_track && transport.playing != PlayState::Stopped;
    return s;
}

void App::drain_media_commands() {
    if (!media) return;
    for (;;) {
        auto received = media->commands.try_recv();
        if (received.is_closed()) {
            media.reset();  // the service ended (the bus went away)
            media_sent_.reset();
            return;
        }
        if (!received.has_value()) return;
        std::visit(
            [this](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                auto& requests = transport_requests;
                if constexpr (std::is_same_v<C, media::PlayPause>) {
                    requests.push_back(treq::PlayPause{});
                } else if constexpr (std::is_same_v<C, media::Play>) {
                    requests.push_back(treq::Play{});
                } else if constexpr (std::is_same_v<C, media::Pause>) {
                    requests.push_back(treq::Pause{});
                } else if constexpr (std::is_same_v<C, media::Stop>) {
                    requests.push_back(treq::Stop{});
                } else if constexpr (std::is_same_v<C, media::Next>) {
                    requests.push_back(treq::Next{});
                } else if constexpr (std::is_same_v<C, media::Previous>) {
                    requests.push_back(treq::Previous{});
                } else if constexpr (std::is_same_v<C, media::Seek>) {
                    const platform::MediaState now = media_state();
                    if (!now.can_seek) return;
                    const int64_t target = std::max<int64_t>(0, saturating_add(now.position_us, c.offset_us));
                    // Past the end is the next track.
                    if (now.track->length_us > 0 && target >= now.track->length_us)
                        requests.push_back(treq::Next{});
                    else
                        requests.push_back(treq::SeekTo{from_micros(target)});
                } else if constexpr (std::is_same_v<C, media::SetPosition>) {
                    const platform::MediaState now = media_state();
                    // Only for the track the client saw, and within it.
                    if (!now.can_seek || now.track->id != c.track_id) return;
                    if (now.track->length_us > 0 && c.position_us > now.track->length_us) return;
                    requests.push_back(treq::SeekTo{from_micros(c.position_us)});
                } else if constexpr (std::is_same_v<C, media::SetVolume>) {
                    requests.push_back(treq::SetVolume{static_cast<float>(c.volume)});
                } else if constexpr (std::is_same_v<C, media::SetShuffle>) {
                    requests.push_back(treq::SetShuffle{c.on});
                } else if constexpr (std::is_same_v<C, media::SetLoop>) {
                    requests.push_back(treq::SetRepeat{repeat_of(c.loop)});
                } else if constexpr (std::is_same_v<C, media::Raise>) {
                    window_requests.raise = true;
                } else {
                    static_assert(std::is_same_v<C, media::Quit>);
                    window_requests.close = true;
                }
            },
            received.value());
    }
}

void App::publish_media_state() {
    if (!media) return;
    platform::MediaState now = media_state();
    bool seeked = false;
    if (media_sent_) {
        // While the seek bar is dragged the position follows the handle: the
        // jump is announced once, when the bar lets go.
        const bool same_track = media_sent_->track.has_value() && now.track.has_value() &&
                                media_sent_->track->id == now.track->id;
        seeked = same_track && !transport.seeking &&
                 std::llabs(now.position_us - expected_position(*media_sent_, now.taken_at)) > kJumpUs;
        if (!seeked && same_but_position(*media_sent_, now)) return;
    }
    media_sent_ = now;
    (void)media->updates.send(platform::MediaUpdate{std::move(now), seeked});
}

}  // namespace tolvaren
