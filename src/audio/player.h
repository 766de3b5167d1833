// Audio output and playback: the system's output device (SDL2) and one player
// that feeds it decoded samples (FFmpeg, libswresample).
//
// Three parties touch a player: the thread that owns it (the "audio" thread:
// every method below), FFmpeg's decoding (on that same thread), and SDL's
// device thread, whose callback only copies prepared samples out of a
// lock-free ring, applies the volume and counts the frames it consumed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/duration.h"

namespace tolvaren {

// The sample format the player hands to the device: interleaved 32-bit floats.
struct OutputFormat {
    int rate = 48000;
    int channels = 2;
};

// Used when the system does not say what its default device prefers.
inline constexpr OutputFormat kFallbackFormat{48000, 2};

namespace detail {
struct DeviceState;
struct SourceState;
}  // namespace detail

// Frees what SDL keeps for the calling thread (its last error text). The
// audio thread calls it as it ends, since SDL only does so for its own threads.
void release_audio_thread_state() noexcept;

// SDL's audio subsystem: started by the program's main thread before the
// audio thread and stopped after the window has closed. Stopping closes a
// device the audio thread still has open; the audio thread's later calls on
// that device then do nothing (a lock inside this module keeps the two from
// overlapping). One at a time.
class AudioLibrary {
public:
    AudioLibrary();
    ~AudioLibrary();
    AudioLibrary(const AudioLibrary&) = delete;
    AudioLibrary& operator=(const AudioLibrary&) = delete;

    // Why the subsystem could not start (no driver); empty when it runs.
    const std::string& error() const noexcept { return error_; }

private:
    std::string error_;
};

// The opened output device; closed when destroyed.
class AudioOutput {
public:
    // Opens the default output device in its preferred rate and channel count;
    // when that fails, each listed output device in order. Fails with SDL's
    // description when the audio subsystem is not running or no device opens.
    // The audio thread.
    static std::expected<AudioOutput, std::string> open_default();

    AudioOutput(AudioOutput&&) noexcept;
    AudioOutput& operator=(AudioOutput&&) noexcept;
    ~AudioOutput();

    OutputFormat format() const noexcept;

private:
    friend class Player;
    explicit AudioOutput(std::unique_ptr<detail::DeviceState> device) noexcept;
    std::unique_ptr<detail::DeviceState> device_;
};

// One decoded file: a content-probed FFmpeg demuxer and decoder whose output is
// converted to the device's format. Reads go through an 8 KiB buffer.
class Source {
public:
    // Opens `path`, recognises its format from the content (not the name) and
    // decodes the first samples. Fails when the file cannot be read, no format
    // or audio stream is recognised, or nothing decodes.
    static std::expected<Source, std::string> open(const std::filesystem::path& path, OutputFormat format);

    // Gets FFmpeg ready, which open() does when it is not: the first time it
    // may take tens of milliseconds. Fails with the reason. Any thread.
    static std::expected<void, std::string> load_decoders();

    Source(Source&&) noexcept;
    Source& operator=(Source&&) noexcept;
    ~Source();

    // The length the file itself reports; none when it has none (or only a
    // guess from the bit rate).
    std::optional<Duration> total() const noexcept;

    // Every sample is multiplied by `gain` (the loudness gain), unless it is
    // exactly 1, which leaves them as decoded.
    void set_gain(float gain) noexcept;

private:
    friend class Player;
    explicit Source(std::unique_ptr<detail::SourceState> state) noexcept;
    std::unique_ptr<detail::SourceState> state_;
};

// The one player on an output. Must not outlive the AudioOutput it was made on.
class Player {
public:
    // Starts the device with silence. Fails when the sample buffer cannot be allocated.
    static std::expected<Player, std::string> create(AudioOutput& output);

    Player(Player&&) noexcept;
    Player& operator=(Player&&) = delete;
    ~Player();

    OutputFormat format() const noexcept;

    // The sound is never cut mid-wave, which clicks: what is heard fades out
    // over a few milliseconds (kFadeMs in player.cpp) at a stop, a pause, a
    // seek and a new source, and fades in at a resume and after a seek.

    // Drops the current source: the output is silent once the sound heard
    // has faded out.
    void stop();
    // Replaces the current source with `source`, starting from its beginning
    // (which is not faded in: it is the track's own start). Drops the next
    // source.
    void append(Source source);
    // The source that follows the current one without a gap: its first
    // sample is written right after the current source's last one, in the
    // same output stream. Replaces (or with none, drops) the one set before,
    // also when it is already in the sample buffer but not yet heard; once
    // heard it is the current source and this has no hold on it. Returns the
    // number take_advance() gives once the device reaches it (0 for none).
    uint64_t set_next(std::optional<Source> next);
    // Whether a next source is set and not yet heard.
    bool has_next() const noexcept;
    // Once after the device has started playing a next source: the number
    // set_next() gave it. It is the current one from then on, with its
    // position from its start. The device may have reached a source just
    // before set_next() replaced it: the number tells which one is heard.
    std::optional<uint64_t> take_advance() noexcept;
    // How long until the device reaches the next source, when it has been
    // written to the sample buffer behind the current one.
    std::optional<std::chrono::nanoseconds> until_advance() const noexcept;
    // While paused the output is silent (once faded out) and the position
    // stands still.
    void set_paused(bool paused) noexcept;
    // Every output sample is multiplied by `volume`. Values that are not a
    // number or negative count as 0, values above 4 as 4.
    void set_volume(float volume) noexcept;
    // Changes the loudness gain (Source::set_gain) of the source heard, from
    // the next samples the device plays: what is already buffered moves to
    // the new gain over a few milliseconds.
    void set_current_gain(float gain) noexcept;
    // Moves the current source to `target` (to its end when `target` lies
    // beyond it), decoding and dropping up to the exact sample. False when no
    // source is loaded, it has played out, or the file refuses the seek
    // (nothing changes then). A next source already in the sample buffer is
    // dropped (has_next() is false after it): set it again.
    bool seek(Duration target);
    // Decodes ahead until the sample buffer is full or the source has ended.
    // Call often enough that the buffer never runs dry (it holds over a second).
    void refill();

    // Where the device has got to in the current source.
    Duration position() const noexcept;
    // True when no source is loaded or the current one has played out.
    bool empty() const noexcept;

    // Why the decoding of a source stopped before the file's end (a file cut
    // short, a read or decode error), once per source, as "<path>: <why>".
    // Such a source plays out as if it had ended there.
    std::optional<std::string> take_problem();

    // The device rests (is closed) once nothing has been heard for a while
    // (nothing to play, or paused): call regularly. A new source, a resume or
    // wake() opens it again, in the same format.
    void rest() noexcept;
    bool resting() const noexcept { return resting_; }
    // False when the device cannot be opened again: the output is lost
    // until a later wake() succeeds.
    bool wake() noexcept;
    // Closes a device that went away while open (unplugged, or its driver
    // failed): the output is lost from then on. What is buffered stays, and
    // plays on from where it stood once wake() opens the default output
    // again. Call regularly.
    void check_output() noexcept;
    // Whether the output is lost (gone while open, or a wake() failed), and why.
    bool output_lost() const noexcept { return lost_; }
    const std::string& output_error() const noexcept { return output_error_; }

    // Measurement aid: arms a one-shot probe that records when the device
    // callback first hands a non-zero sample to the device.
    void arm_audible_probe() noexcept;
    std::optional<std::chrono::steady_clock::time_point> audible_since() const noexcept;

private:
    Player(detail::DeviceState* device, std::unique_ptr<float[]> ring, uint64_t capacity) noexcept;
    void flush_device_side() noexcept;
    void settle() noexcept;
    bool unwind_next() noexcept;
    uint64_t heard_read() const noexcept;

    detail::DeviceState* device_ = nullptr;
    std::unique_ptr<float[]> ring_;
    // The source being decoded into the sample buffer. While `boundary_` is
    // set, it is the next source and `heard_` is the one still heard.
    std::optional<Source> source_;
    std::optional<Source> heard_;
    std::optional<Source> next_;  // set, not yet decoded into the buffer
    std::optional<uint64_t> boundary_;  // the buffer frame where `source_` starts
    uint64_t next_base_ = 0;  // `source_`'s frame at the boundary
    uint64_t next_ticket_ = 0;    // set_next()'s number for `next_`, or for `source_` while `boundary_` is set
    uint64_t last_ticket_ = 0;
    std::optional<uint64_t> advanced_;  // the device crossed into this one; not yet taken
    uint64_t base_frame_ = 0;  // the heard source's frame at buffer frame `heard_start_`
    uint64_t heard_start_ = 0;
    uint64_t fade_in_left_ = 0;  // frames still to fade in as they are written
    std::optional<Duration> paused_at_;  // the position shown while paused
    bool resting_ = false;
    bool lost_ = false;
    std::string output_error_;
    std::vector<std::string> problems_;
    std::optional<std::chrono::steady_clock::time_point> quiet_since_;
};

}  // namespace tolvaren
