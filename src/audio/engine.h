// The audio engine: one long-lived "audio" thread that owns the output device
// and all decoding. The UI thread sends EngineCommand values and drains
// EngineEvent values; nothing else is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "platform/threads.h"
#include "util/channel.h"
#include "util/duration.h"

namespace tolvaren {

// Which of a file's loudness tags sets its level (tags::Loudness): none (the
// file plays as it is, sample for sample), the track's gain, or the album's.
// Each falls back to the other when the file has only that one; a file with
// neither plays as it is. The gain never takes the tagged peak above full scale.
enum class GainKind { None, Track, Album };

// The factor (1 = as decoded) the loudness tags of a file ask for under a
// GainKind other than None. Runs on the audio thread as a track is opened.
using LoudnessReader = std::function<float(const std::filesystem::path&, GainKind)>;

namespace cmd {
struct Play {
    std::filesystem::path path;
    Duration duration;     // the length stored in the library
    uint64_t serial = 0;   // numbers this Play; carried by every event it causes
    GainKind gain = GainKind::None;
};
// The track to follow the current one without a gap, when the current one
// plays out; it is opened and decoded ahead. Replaces the one prepared before
// (an empty path: none follows). A Play drops it. When the device reaches its
// first sample, Advanced reports it with `serial`, and its reports carry that
// serial from then on.
struct Prepare {
    std::filesystem::path path;
    Duration duration;
    uint64_t serial = 0;
    GainKind gain = GainKind::None;
};
// Changes the loudness gain of the track playing, from what is heard next
// (within a few milliseconds, without a step).
struct SetGain {
    GainKind gain = GainKind::None;
};
struct Pause {};
struct Resume {};
struct Seek {
    Duration position;
};
struct SetVolume {
    float volume = 1.0f;
};
// Gets the decoders ready (loads them where they come as shared libraries),
// so that the first Play does not wait for them. The program sends it once
// its first frame is on screen: loading them sooner would slow its start. A
// Play without it loads them.
struct LoadDecoders {};
struct Shutdown {};
}  // namespace cmd

using EngineCommand = std::variant<cmd::Play, cmd::Prepare, cmd::Pause, cmd::Resume, cmd::Seek, cmd::SetVolume,
                                   cmd::SetGain, cmd::LoadDecoders, cmd::Shutdown>;

namespace ev {
struct Progress {
    Duration position;
    Duration duration;
    uint64_t serial = 0;
};
struct Finished {
    uint64_t serial = 0;
};
// The prepared track numbered `serial` is heard from its first sample on:
// the track numbered `previous` played out into it.
struct Advanced {
    uint64_t serial = 0;
    uint64_t previous = 0;
};
struct Error {
    std::string text;
    uint64_t serial = 0;
    std::string reason;  // why, in a few words ("file not found")
};
// The output device went away, or could not be opened again after resting:
// nothing is heard and the position stands still. The engine tries the
// system's default output again every second. (Why goes to standard error.)
struct OutputLost {};
// The output is back after OutputLost; what was playing plays on.
struct OutputBack {};
}  // namespace ev

using EngineEvent = std::variant<ev::Progress, ev::Finished, ev::Advanced, ev::Error, ev::OutputLost, ev::OutputBack>;

struct AudioEngine {
    Sender<EngineCommand> commands;
    Receiver<EngineEvent> events;
    // The "audio" thread; empty for a detached engine.
    platform::Worker worker;

    // Creates both channels and starts the "audio" thread running
    // run_engine. `wake` runs (on the audio thread) after an event the UI
    // should see at once: the end of a track or an error; the regular
    // progress reports do not wake it. UI thread. A thread that cannot be
    // started is fatal (platform::spawn_worker).
    // `loudness` reads the gains the Play and Prepare commands ask for (none:
    // every track plays as decoded).
    static AudioEngine start(std::function<void()> wake = {}, LoudnessReader loudness = {});

    AudioEngine(Sender<EngineCommand> commands_, Receiver<EngineEvent> events_)
        : commands(std::move(commands_)), events(std::move(events_)) {}
    AudioEngine(AudioEngine&&) noexcept = default;
    AudioEngine& operator=(AudioEngine&&) noexcept;
    // Tells a started thread to shut down and waits for it (a tenth of a
    // second at most: it serves commands at that pace).
    ~AudioEngine();

    // An engine whose other ends the caller keeps (tests drive it by hand).
    struct Ends {
        Receiver<EngineCommand> commands;
        Sender<EngineEvent> events;
    };
    static std::pair<AudioEngine, Ends> detached(std::function<void()> wake = {});
};

// The "audio" thread's body: opens the output device, then serves commands
// until Shutdown; with every command sender gone it idles on. Reports Progress
// at most every 100 ms while a track is loaded, Advanced as soon as the device
// reaches a prepared track, and Finished once the last one has played out.
// A file that ends early or stops decoding mid-play ends there like any
// other, with one "[audio] <path>: <why>" line on standard error.
// Once nothing has been heard for two seconds (nothing to play, or paused)
// the output device is closed and the thread sleeps until the next command;
// a Play or Resume opens it again. An output that goes away, or cannot be
// opened again, is reported (OutputLost, and one "[audio] output lost: …"
// line) and tried again every second until it returns (OutputBack). When no
// output can be opened at the start it prints "no audio output device found:
// …" (or "could not create audio sink: …") to standard error and returns at
// once. SDL's audio subsystem must have been started (AudioLibrary in
// audio/player.h).
void run_engine(Receiver<EngineCommand> commands, Sender<EngineEvent> events, LoudnessReader loudness = {});

}  // namespace tolvaren
