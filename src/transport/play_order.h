// The transport controller: what plays and how (the Transport state), which
// track plays next or before (pure functions over the play order, the current
// track and the shuffle and repeat switches), the controls that turn a button,
// a key or a media-control request into commands for the audio engine, and the
// requests those controls leave for the frame update. UI thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/engine.h"
#include "library/track.h"
#include "library/track_store.h"
#include "util/duration.h"

namespace tolvaren {

enum class RepeatMode { Off, One, All };

// Loudness matching, the user's choice: Off (every file plays as it is), by
// each track's gain, or by its album's while the tracks around it in the play
// order are of the same album.
enum class LoudnessMode { Off, Track, Album };

// How the mode is stored ("off", "track", "album") and read back (anything
// else is Off).
const char* loudness_mode_name(LoudnessMode mode) noexcept;
LoudnessMode loudness_mode_from_name(std::string_view name) noexcept;

// The repeat button's cycle: Off → All → One → Off.
RepeatMode next_repeat_mode(RepeatMode mode) noexcept;

// Previous restarts the current track once more than this many whole seconds have played.
inline constexpr uint64_t RESTART_THRESHOLD_SECS = 3;

// The track after `current` in `visible`. With shuffle on, one of the entries
// other than `current`, chosen by `shuffle_nanos` (candidates[n mod count]);
// otherwise the next entry, wrapping to the first only with repeat All.
// Nothing when `current` is none, not in `visible` (shuffle off) or at the end.
// Given `tracks`, a track whose file is not Present there is never chosen.
std::optional<size_t> next_index(std::span<const size_t> visible, std::optional<size_t> current, bool shuffle,
                                 RepeatMode repeat, uint64_t shuffle_nanos,
                                 const TrackStore* tracks = nullptr) noexcept;

// The track the previous button starts: `current` again after more than three
// whole seconds, else the entry before it in `visible` (the last with repeat
// All, `current` again on the first entry otherwise). Shuffle plays no part.
// Nothing when `current` is none or not in `visible`.
std::optional<size_t> previous_index(std::span<const size_t> visible, std::optional<size_t> current,
                                     RepeatMode repeat, Duration position,
                                     const TrackStore* tracks = nullptr) noexcept;

// The shuffle choice's source: nanoseconds within the current second of the
// wall clock since the Unix epoch (0 for a clock set before the epoch).
uint64_t wall_clock_subsecond_nanos() noexcept;

// The track the engine has been told to follow the current one (cmd::Prepare).
struct PreparedTrack {
    size_t index = 0;     // into the library
    GainKind gain = GainKind::None;
    PathString path;      // its file when prepared: a re-tag that moves it prepares it again
    uint64_t serial = 0;  // the Prepare's number, which becomes play_serial when it is heard
    uint64_t after = 0;   // the play_serial it was prepared to follow
    bool shuffled = false;  // the shuffle's pick
};

// A brief line the transport bar shows until `until` (why a track did not
// play, that the sound output is lost). Set with show_note (ui/controls.h).
struct BarNote {
    std::string text;
    std::chrono::steady_clock::time_point until;
};

// Play state as the UI sees it: stopped (nothing started, or the play order
// ran out), playing, or paused by the play/pause button.
enum class PlayState { Stopped, Playing, Paused };

// What plays and how: the playback fields the transport bar shows and
// changes, and the frame update keeps in step with the engine's reports.
struct Transport {
    std::optional<size_t> current;  // index into the library of the track playing or last played
    PlayState playing = PlayState::Stopped;
    Duration position;  // last reported by the engine
    Duration duration;
    float volume = 0.8f;
    bool shuffle = false;
    RepeatMode repeat = RepeatMode::Off;
    LoudnessMode loudness = LoudnessMode::Off;
    bool seeking = false;     // the seek bar is dragged: position reports are ignored
    // The Play the seek bar's drag began under; a drag that outlives its track
    // is dropped on release.
    std::optional<uint64_t> seek_drag_serial;
    uint64_t play_serial = 0;  // number of the track the engine plays; reports of others are stale
    uint64_t last_serial = 0;  // the last number given to a Play or a Prepare
    std::optional<PreparedTrack> prepared;
    // The one `prepared` replaced: the engine may have reached it before the
    // replacement arrived.
    std::optional<PreparedTrack> replaced;
    std::optional<BarNote> note;
};

// Starts tracks[index]: sends a newly numbered Play with its path, stored
// length and loudness gain (gain_for), then sets current, the play state
// playing and a zero position. Ignored when `index` is out of range. A failed
// send is ignored. UI thread.
void play_track(Transport& t, const TrackStore& tracks, size_t index, const Sender<EngineCommand>& commands,
                std::span<const size_t> visible = {});

// The loudness gain tracks[index] plays with under t.loudness: the album's in
// Album mode when the entry before or after it in `visible` has the same
// (non-empty) album, else the track's.
GainKind gain_for(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible, size_t index);

// The track after `current` in `visible` (shuffle from the wall clock), or
// the one the previous button starts; none when there is none.
std::optional<size_t> next_index(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible);
std::optional<size_t> previous_index(const Transport& t, const TrackStore& tracks, std::span<const size_t> visible);

// The transport's controls, shared by the bar's buttons, the keyboard and
// the desktop's media controls so that each acts the same from anywhere. UI
// thread; a failed send is ignored.

// The play/pause button: playing → Pause, paused → Resume, stopped → nothing.
void toggle_pause(Transport& t, const Sender<EngineCommand>& commands);

// The next and previous buttons: start the track next_index or
// previous_index gives; nothing when it gives none.
void play_next(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
               const Sender<EngineCommand>& commands);
void play_previous(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                   const Sender<EngineCommand>& commands);

// Stop (the keyboard's stop key and the desktop; the bar has no button):
// pauses and rewinds the current track to its start, so that play/pause
// starts it again from there. Stopped → nothing.
void stop(Transport& t, const Sender<EngineCommand>& commands);

// The volume slider: `volume` clamped to 0…1 becomes the volume and is sent.
void set_volume(Transport& t, float volume, const Sender<EngineCommand>& commands);

// The seek bar let go: sends Seek to `position`, which the bar shows at once.
void seek_to(Transport& t, Duration position, const Sender<EngineCommand>& commands);

// What a control asks of the transport. The bar's buttons and sliders, the
// keyboard and the desktop's media controls each leave these requests, and
// the frame update carries them out in one place, in the order they came
// (apply_transport_request), so that each acts the same from anywhere.
namespace treq {
struct PlayPause {};  // playing → pause, paused → resume
struct Play {};       // resume when paused
struct Pause {};      // pause when playing
struct Stop {};
struct Next {};
struct Previous {};
struct SeekTo {
    Duration position;
};
struct SetVolume {
    float volume = 0;
};
struct SetShuffle {
    bool on = false;
};
struct SetRepeat {
    RepeatMode mode = RepeatMode::Off;
};
struct SetLoudness {
    LoudnessMode mode = LoudnessMode::Off;
};
}  // namespace treq
using TransportRequest = std::variant<treq::PlayPause, treq::Play, treq::Pause, treq::Stop, treq::Next,
                                      treq::Previous, treq::SeekTo, treq::SetVolume, treq::SetShuffle, treq::SetRepeat,
                                      treq::SetLoudness>;

// Carries out one request with the functions above. UI thread.
void apply_transport_request(Transport& t, const TransportRequest& request, const TrackStore& tracks,
                             std::span<const size_t> visible, const Sender<EngineCommand>& commands);

// Keeps the engine's prepared track equal to the one the play order would
// start when the current track plays out: the same track with repeat One,
// the next one in `visible` (with shuffle, a pick kept while it stays a
// candidate), none at the end or while stopped. Sends Prepare only when that
// changes (a new Play, the list, shuffle, repeat, the file's path). UI thread.
void prepare_next(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                  const Sender<EngineCommand>& commands);

// The engine has reached the prepared track numbered `serial`: it becomes the
// current one, from its start, in the play state the user left. Nothing when
// it is neither the track prepared nor the one that replaced.
void advance_to_prepared(Transport& t, const TrackStore& tracks, uint64_t serial);

// The current track has played out: replays it (repeat One), starts the next
// one keeping the play state, or stops when the play order has run out
// (current and position stay).
void on_track_finished(Transport& t, const TrackStore& tracks, std::span<const size_t> visible,
                       const Sender<EngineCommand>& commands);

}  // namespace tolvaren
