// The desktop's media controls: the session's now-playing widget, the media
// keys the desktop catches, and command-line clients such as playerctl. On
// Linux this is MPRIS on the D-Bus session bus, served by the "mpris"
// thread; elsewhere there is no bus and start_media_controls says so.
//
// The service never sees the application: it gets snapshots of what it
// shows (MediaUpdate) on one channel and hands what the desktop asked for
// (MediaCommand) to the UI thread on another, waking the frame loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "util/channel.h"

namespace tolvaren::platform {

enum class MediaStatus { Stopped, Playing, Paused };

// Repeat as the desktop names it: None (off), Track (one), Playlist (all).
enum class MediaLoop { None, Track, Playlist };

// The track the desktop shows.
struct MediaTrack {
    int64_t id = 0;  // the library's id of the track; the desktop refers to it
    std::string title;
    std::string artist;
    std::string album;
    int64_t length_us = 0;
    friend bool operator==(const MediaTrack&, const MediaTrack&) = default;
};

// Everything the desktop may read about the player.
struct MediaState {
    MediaStatus status = MediaStatus::Stopped;
    std::optional<MediaTrack> track;
    int64_t position_us = 0;  // at `taken_at`; it advances by itself while playing
    std::chrono::steady_clock::time_point taken_at;
    double volume = 0.8;
    bool shuffle = false;
    MediaLoop loop = MediaLoop::None;
    bool can_go_next = false;
    bool can_go_previous = false;
    bool can_play = false;
    bool can_pause = false;
    bool can_seek = false;
};

// A new state for the desktop; `seeked` when the position jumped (a seek, a
// track started again) rather than moved on by playing.
struct MediaUpdate {
    MediaState state;
    bool seeked = false;
};

// What the desktop asks for.
namespace media {
struct PlayPause {};
struct Play {};
struct Pause {};
struct Stop {};
struct Next {};
struct Previous {};
// Moves the position by `offset_us` (negative: back).
struct Seek {
    int64_t offset_us = 0;
};
// Moves to `position_us` if track `track_id` is still the current one.
struct SetPosition {
    int64_t track_id = 0;
    int64_t position_us = 0;
};
struct SetVolume {
    double volume = 0.0;
};
struct SetShuffle {
    bool on = false;
};
struct SetLoop {
    MediaLoop loop = MediaLoop::None;
};
// Bring the window to the front.
struct Raise {};
// Close the window, as its close button does.
struct Quit {};
}  // namespace media

using MediaCommand = std::variant<media::PlayPause, media::Play, media::Pause, media::Stop, media::Next,
                                  media::Previous, media::Seek, media::SetPosition, media::SetVolume,
                                  media::SetShuffle, media::SetLoop, media::Raise, media::Quit>;

// The UI thread's ends of a running service.
struct MediaControls {
    std::string bus_name;            // the name the service owns on the bus
    Sender<MediaUpdate> updates;     // dropping it ends the service
    Receiver<MediaCommand> commands;
};

// Connects to the session bus, owns "org.mpris.MediaPlayer2.tolvaren" (or,
// when another player already has it, that name + ".instance<pid>"), and
// starts the "mpris" thread serving it. `wake` runs after every command
// sent to the UI thread. Fails with one line ("no session bus: …", "cannot
// serve media controls: …") when there is no bus or it refuses us. UI thread.
std::expected<MediaControls, std::string> start_media_controls(std::function<void()> wake);

// Asks the player that owns `bus_name` on the session bus to raise its
// window, waiting at most `timeout` for the answer. Fails with a line when
// there is no bus or no such player. Any thread.
std::expected<void, std::string> raise_media_player(const std::string& bus_name,
                                                    std::chrono::milliseconds timeout);

}  // namespace tolvaren::platform
