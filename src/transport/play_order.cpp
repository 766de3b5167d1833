#include "transport/play_order.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

namespace tolvaren {

namespace {

// Where `index` stands in `visible`. The library's visible list is ascending,
// and this runs every frame while a track plays (to prepare the next one):
// a binary search finds it there; a list in another order is searched whole.
std::optional<size_t> find_position(std::span<const size_t> visible, size_t index) noexcept {
    auto it = std::lower_bound(visible.begin(), visible.end(), index);
    if (it == visible.end() || *it != index) {
        if (std::is_sorted(visible.begin(), visible.end())) return std::nullopt;
        it = std::find(visible.begin(), visible.end(), index);
        if (it == visible.end()) return std::nullopt;
    }
    return static_cast<size_t>(it - visible.begin());
}

}  // namespace

const char* loudness_mode_name(LoudnessMode mode) noexcept {
    switch (mode) {
        case LoudnessMode::Track: return "track";
        case LoudnessMode::Album: return "album";
        case LoudnessMode::Off: break;
    }
    return "off";
}

LoudnessMode loudness_mode_from_name(std::string_view name) noexcept {
    if (name == "track") return LoudnessMode::Track;
    if (name == "album") return LoudnessMode::Album;
    return LoudnessMode::Off;
}

GainKind gain_for(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible, size_t index) {
    switch (t.loudness) {
        case LoudnessMode::Off: return GainKind::None;
        case LoudnessMode::Track: return GainKind::Track;
        case LoudnessMode::Album: break;
    }
    if (index >= tracks.size() || tracks[index].album.empty()) return GainKind::Track;
    auto p = find_position(visible, index);
    if (!p) return GainKind::Track;
    auto same_album = [&](size_t at) { return visible[at] < tracks.size() && tracks[visible[at]].album == tracks[index].album; };
    if ((*p > 0 && same_album(*p - 1)) || (*p + 1 < visible.size() && same_album(*p + 1))) return GainKind::Album;
    return GainKind::Track;
}

RepeatMode next_repeat_mode(RepeatMode mode) noexcept {
    switch (mode) {
        case RepeatMode::Off: return RepeatMode::All;
        case RepeatMode::All: return RepeatMode::One;
        case RepeatMode::One: return RepeatMode::Off;
    }
    return RepeatMode::Off;
}

std::optional<size_t> next_index(std::span<const size_t> visible, std::optional<size_t> current, bool shuffle,
                                 RepeatMode repeat, uint64_t shuffle_nanos, const TrackStore* tracks) noexcept {
    if (!current) return std::nullopt;
    auto playable = [tracks](size_t i) {
        return tracks == nullptr || i >= tracks->size() || tracks->file_state(i) == FileState::Present;
    };
    if (shuffle) {
        // Count the candidates first, then walk to the chosen one: no list is built.
        auto candidate = [&](size_t i) { return i != *current && playable(i); };
        size_t count = static_cast<size_t>(std::count_if(visible.begin(), visible.end(), candidate));
        if (count == 0) return std::nullopt;
        size_t pick = static_cast<size_t>(shuffle_nanos % count);
        for (size_t i : visible) {
            if (!candidate(i)) continue;
            if (pick == 0) return i;
            --pick;
        }
        return std::nullopt;
    }
    auto p = find_position(visible, *current);
    if (!p) return std::nullopt;
    // The entries after it, wrapping round to it with repeat All; a track
    // whose file is not there is passed over.
    const size_t n = visible.size();
    for (size_t step = 1; step <= n; ++step) {
        const size_t at = *p + step;
        if (at >= n && repeat != RepeatMode::All) return std::nullopt;
        const size_t i = visible[at % n];
        if (playable(i)) return i;
    }
    return std::nullopt;
}

std::optional<size_t> previous_index(std::span<const size_t> visible, std::optional<size_t> current,
                                     RepeatMode repeat, Duration position, const TrackStore* tracks) noexcept {
    if (!current) return std::nullopt;
    if (position.secs > RESTART_THRESHOLD_SECS) return current;
    auto p = find_position(visible, *current);
    if (!p) return std::nullopt;
    auto playable = [tracks](size_t i) {
        return tracks == nullptr || i >= tracks->size() || tracks->file_state(i) == FileState::Present;
    };
    // The entries before it, wrapping round with repeat All; without it the
    // first playable entry restarts the current track.
    const size_t n = visible.size();
    for (size_t step = 1; step <= n; ++step) {
        if (step > *p && repeat != RepeatMode::All) return current;
        const size_t i = visible[(*p + n - step) % n];
        if (playable(i)) return i;
    }
    return current;
}

uint64_t wall_clock_subsecond_nanos() noexcept {
    using namespace std::chrono;
    auto since_epoch = system_clock::now().time_since_epoch();
    if (since_epoch.count() < 0) return 0;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(since_epoch).count() % 1'000'000'000);
}

void play_track(Transport& t, const TrackStore& tracks, size_t index, const Sender<EngineCommand>& commands,
                std::span<const size_t> visible) {
    if (index >= tracks.size()) return;
    // Each Play gets a new number; the engine echoes it in its reports, so
    // reports about an earlier track can be told apart and dropped.
    t.play_serial = ++t.last_serial;
    (void)commands.send(cmd::Play{tracks[index].fs_path(), tracks[index].duration, t.play_serial,
                                  gain_for(t, tracks, visible, index)});
    t.current = index;
    t.playing = PlayState::Playing;
    t.position = Duration{};
    t.seeking = false;  // a seek bar drag meant the track before: the new one's reports show
}

std::optional<size_t> next_index(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible) {
    return next_index(visible, t.current, t.shuffle, t.repeat, wall_clock_subsecond_nanos(), &tracks);
}

std::optional<size_t> previous_index(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible) {
    return previous_index(visible, t.current, t.repeat, t.position, &tracks);
}

void toggle_pause(Transport& t, const Sender<EngineCommand>& commands) {
    switch (t.playing) {
        case PlayState::Playing:
            (void)commands.send(cmd::Pause{});
            t.playing = PlayState::Paused;
            break;
        case PlayState::Paused:
            (void)commands.send(cmd::Resume{});
            t.playing = PlayState::Playing;
            break;
        case PlayState::Stopped: break;
    }
}

void play_next(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
               const Sender<EngineCommand>& commands) {
    if (auto i = next_index(t, tracks, visible)) play_track(t, tracks, *i, commands, visible);
}

void play_previous(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                   const Sender<EngineCommand>& commands) {
    if (auto i = previous_index(t, tracks, visible)) play_track(t, tracks, *i, commands, visible);
}

void stop(Transport& t, const Sender<EngineCommand>& commands) {
    if (t.playing == PlayState::Stopped) return;
    if (t.playing == PlayState::Playing) (void)commands.send(cmd::Pause{});
    t.playing = PlayState::Paused;
    seek_to(t, Duration{}, commands);
}

void set_volume(Transport& t, float volume, const Sender<EngineCommand>& commands) {
    // NaN fails both comparisons and would pass a plain clamp: it means silence here.
    t.volume = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;
    (void)commands.send(cmd::SetVolume{t.volume});
}

void seek_to(Transport& t, Duration position, const Sender<EngineCommand>& commands) {
    (void)commands.send(cmd::Seek{position});
    t.position = position;
}

void apply_transport_request(Transport& t, const TransportRequest& request, const TrackStore& tracks,
                             std::span<const size_t> visible, const Sender<EngineCommand>& commands) {
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, treq::PlayPause>) {
                toggle_pause(t, commands);
            } else if constexpr (std::is_same_v<R, treq::Play>) {
                if (t.playing == PlayState::Paused) toggle_pause(t, commands);
            } else if constexpr (std::is_same_v<R, treq::Pause>) {
                if (t.playing == PlayState::Playing) toggle_pause(t, commands);
            } else if constexpr (std::is_same_v<R, treq::Stop>) {
                stop(t, commands);
            } else if constexpr (std::is_same_v<R, treq::Next>) {
                play_next(t, tracks, visible, commands);
            } else if constexpr (std::is_same_v<R, treq::Previous>) {
                play_previous(t, tracks, visible, commands);
            } else if constexpr (std::is_same_v<R, treq::SeekTo>) {
                seek_to(t, r.position, commands);
            } else if constexpr (std::is_same_v<R, treq::SetVolume>) {
                set_volume(t, r.volume, commands);
            } else if constexpr (std::is_same_v<R, treq::SetShuffle>) {
                t.shuffle = r.on;
            } else if constexpr (std::is_same_v<R, treq::SetRepeat>) {
                t.repeat = r.mode;
            } else {
                static_assert(std::is_same_v<R, treq::SetLoudness>);
                t.loudness = r.mode;
                // The track playing changes level at once; the prepared one is prepared again.
                if (t.current && t.playing != PlayState::Stopped)
                    (void)commands.send(cmd::SetGain{gain_for(t, tracks, visible, *t.current)});
            }
        },
        request);
}

namespace {

// Starts the track that follows a finished one in the state the user left:
// the engine starts every track it is given, so when the finished track was
// paused (the pause came as it ended) the new one is paused at once, and the
// bar and the media controls say what is heard.
void follow_with(Transport& t, const TrackStore& tracks, size_t index, const Sender<EngineCommand>& commands,
                 std::span<const size_t> visible) {
    const PlayState state = t.playing;
    play_track(t, tracks, index, commands, visible);
    if (state == PlayState::Paused) {
        (void)commands.send(cmd::Pause{});
        t.playing = PlayState::Paused;
    }
}

}  // namespace

void prepare_next(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                  const Sender<EngineCommand>& commands) {
    const bool live = t.prepared && t.prepared->after == t.play_serial;
    std::optional<size_t> want;
    if (t.playing != PlayState::Stopped && t.current && *t.current < tracks.size()) {
        if (t.repeat == RepeatMode::One) {
            want = t.current;
        } else if (t.shuffle) {
            // The shuffle's pick is made once per track: kept while it is still one of the candidates.
            const bool candidate = live && t.prepared->shuffled && t.prepared->index != *t.current && t.prepared->index < tracks.size() &&
                                   find_position(visible, t.prepared->index).has_value();
            want = candidate ? std::optional<size_t>(t.prepared->index) : next_index(t, tracks, visible);
        } else {
            want = next_index(visible, t.current, false, t.repeat, 0, &tracks);
        }
    }
    if (want && *want >= tracks.size()) want.reset();
    if (!want) {
        if (!t.prepared) return;
        t.replaced = live ? t.prepared : std::nullopt;
        t.prepared.reset();
        (void)commands.send(cmd::Prepare{});
        return;
    }
    const TrackView track = tracks[*want];
    const GainKind gain = gain_for(t, tracks, visible, *want);
    const bool shuffled = t.shuffle && t.repeat != RepeatMode::One;
    if (live && t.prepared->index == *want && t.prepared->path == track.path && t.prepared->gain == gain &&
        t.prepared->shuffled == shuffled)
        return;
    t.replaced = live ? t.prepared : std::nullopt;
    t.prepared = PreparedTrack{*want, gain, PathString(track.path), ++t.last_serial, t.play_serial, shuffled};
    (void)commands.send(cmd::Prepare{track.fs_path(), track.duration, t.prepared->serial, gain});
}

void advance_to_prepared(Transport& t, const TrackStore& tracks, uint64_t serial) {
    std::optional<PreparedTrack> reached;
    for (const auto& p : {t.prepared, t.replaced})
        if (p && p->serial == serial && p->after == t.play_serial && p->index < tracks.size()) reached = p;
    if (!reached) return;
    t.current = reached->index;
    t.play_serial = serial;
    t.position = Duration{};
    t.duration = tracks[reached->index].duration;
    t.seeking = false;  // a seek bar drag meant the track before
    // Whatever was prepared followed the track before: the next frame prepares anew.
    t.prepared.reset();
    t.replaced.reset();
}

void on_track_finished(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                       const Sender<EngineCommand>& commands) {
    if (t.repeat == RepeatMode::One) {
        if (t.current && *t.current < tracks.size()) follow_with(t, tracks, *t.current, commands, visible);
        return;
    }
    const auto next = next_index(t, tracks, visible);
    if (!next) {
        t.playing = PlayState::Stopped;  // the last track stays shown with its final position
        return;
    }
    if (*next >= tracks.size()) return;
    follow_with(t, tracks, *next, commands, visible);
}

}  // namespace tolvaren
