#include "audio/player.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "audio/ffmpeg.h"
#include "platform/file_io.h"
#include "platform/path_text.h"
#include "platform/thread_priority.h"
#include "util/text.h"

namespace tolvaren {

namespace {

constexpr int kReadBufferSize = 8 * 1024;
// The device is asked for buffers of about this length (rounded up to a
// power of two frames). A sound server such as PulseAudio keeps about one
// buffer queued: the device's thread must hand it the next samples before
// that has played, and on a busy machine the server and that thread can
// each wait for a core for over 20 ms. A longer buffer delays what is heard
// after a pause, seek or new track by as much, so it stays short of what the
// ear notices there.
constexpr int kDeviceBufferMs = 40;
// Samples are converted in slices of about this many output frames, whatever
// a decoded frame holds: a header claiming 1 Hz would otherwise turn one
// frame of a few thousand samples into gigabytes at the device's rate.
constexpr int kChunkFrames = 4096;
// Input rates the player accepts: from well below any real recording (8 kHz
// telephone speech) to the highest studio rate; outside them a file is
// refused rather than stretched or squeezed by ratios beyond sense.
constexpr int kMinInputRate = 1000;
constexpr int kMaxInputRate = 768000;
// A decoder that keeps rejecting packets is treated as having ended.
constexpr int kMaxBadPackets = 64;
// Pause, resume, seek and stop never cut the sound mid-wave, which clicks:
// the sound fades out (and after a seek back in) over this long.
constexpr int kFadeMs = 5;
// Silent this long (nothing to play, or paused), the device is closed, so
// that neither SDL's device thread nor the system's sound server runs for it.
constexpr auto kRestAfter = std::chrono::seconds(2);
// A file whose decoding ends more than this short of the length it declares
// was cut short (a copy that stopped, a download in progress): the early end
// is reported. Encoders' padding and rounding stay well within it.
constexpr double kEarlyEndSlackSecs = 0.5;

// RAII for the C handles.
struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
struct AvioFree {
    void operator()(AVIOContext* c) const noexcept {
        ff::av_freep(&c->buffer);  // FFmpeg may have replaced our buffer; free whichever it holds
        ff::avio_context_free(&c);
    }
};
struct FormatClose {
    void operator()(AVFormatContext* c) const noexcept { ff::avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const noexcept { ff::avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { ff::av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { ff::av_packet_free(&p); }
};
struct SwrFree {
    void operator()(SwrContext* s) const noexcept { ff::swr_free(&s); }
};

using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
using AvioPtr = std::unique_ptr<AVIOContext, AvioFree>;
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;

FilePtr open_file(const std::filesystem::path& path) {
    std::FILE* f = platform::open_file(path, false);
    // Unbuffered: the only read buffer is FFmpeg's 8 KiB one.
    if (f != nullptr) std::setvbuf(f, nullptr, _IONBF, 0);
    return FilePtr(f);
}

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    ff::av_strerror(err, buf, sizeof buf);
    return buf;
}

uint64_t next_power_of_two(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

}  // namespace

// The audio subsystem's state, shared by the main thread (which starts and
// stops SDL's audio) and the audio thread (which opens, locks and closes its
// device). Every SDL call on a device happens under this lock, and only while
// the subsystem runs, so stopping it never overlaps a call on a device. SDL's
// device thread never takes it.
std::mutex g_audio_mutex;
bool g_audio_running = false;

// Runs `call` under the lock when the subsystem runs; returns whether it ran.
template <class F>
bool with_audio(F&& call) {
    std::lock_guard lock(g_audio_mutex);
    if (!g_audio_running) return false;
    call();
    return true;
}

// Runs `change` while the device's callback cannot run: under SDL's device
// lock, or directly once the subsystem has stopped (the device is closed).
template <class F>
void with_device_locked(SDL_AudioDeviceID id, F&& change) {
    std::lock_guard lock(g_audio_mutex);
    // Stopped subsystem or closed device (resting): no callback runs.
    if (!g_audio_running || id == 0) {
        change();
        return;
    }
    SDL_LockAudioDevice(id);
    change();
    SDL_UnlockAudioDevice(id);
}

namespace detail {

// Shared between the owning thread and SDL's device thread. The ring holds
// interleaved frames; `write` only moves on the owning thread, `read` only in
// the callback, except while the owning thread holds SDL's device lock (the
// callback cannot run then).
struct DeviceState {
    SDL_AudioDeviceID id = 0;
    OutputFormat format;

    float* ring = nullptr;
    uint64_t capacity = 0;  // frames, a power of two
    uint64_t mask = 0;
    alignas(64) std::atomic<uint64_t> read{0};
    alignas(64) std::atomic<uint64_t> write{0};
    std::atomic<float> volume{1.0f};
    std::atomic<bool> paused{false};
    // The pause fade: the gain the callback is at (1 playing, 0 paused and
    // faded out) and whether its last call played anything. Changed by the
    // callback, and by the owning thread only under SDL's device lock.
    // Atomic so that the owning thread can tell without the lock whether
    // the device is quiet (rest()).
    std::atomic<float> gain{1.0f};
    std::atomic<bool> was_playing{false};
    uint64_t fade_frames = 1;  // kFadeMs at the device's rate
    // Whether the callback has asked for its thread's priority: once per
    // opening, since each opening of the device has a thread of its own.
    bool priority_asked = false;
    std::atomic<bool> probe_armed{false};
    std::atomic<int64_t> probe_hit{0};  // steady_clock ticks since its epoch; 0 = none yet

    DeviceState() = default;
    DeviceState(const DeviceState&) = delete;
    DeviceState& operator=(const DeviceState&) = delete;
    ~DeviceState();
};

struct SourceState {
    // Declared in the order of dependence: destroyed codec first, file last.
    FilePtr file;
    AvioPtr avio;
    FormatPtr format;
    CodecPtr codec;
    FramePtr frame;
    PacketPtr packet;
    SwrPtr swr;

    int stream = -1;
    AVRational time_base{1, 1};
    int64_t start_pts = 0;
    std::optional<Duration> total;
    OutputFormat out;

    // What the resampler was built for.
    int in_rate = 0;
    int in_format = -1;
    AVChannelLayout in_layout{};

    // Converted samples not yet in the device ring; pending[0] is frame
    // `pending_frame` of the track.
    std::vector<float> pending;
    size_t pending_pos = 0;  // in samples
    int64_t pending_frame = 0;
    int64_t next_frame = 0;  // the track frame after the last converted one
    // Where the track ends when the file says so and the decoder would go on
    // past it (an MP4's encoder padding).
    std::optional<int64_t> end_frame;
    float gain = 1.0f;  // the loudness gain

    bool frame_held = false;      // `frame` holds decoded samples not yet all converted
    int frame_offset = 0;         // how many of them have been
    std::vector<const uint8_t*> slice;  // where the next slice starts, per plane
    bool draining = false;        // the demuxer is done; the decoder is being emptied
    bool resampler_flushed = false;
    bool finished = false;        // nothing more will come
    bool resync = false;          // after a seek: the next frame's timestamp says where we are
    std::optional<int64_t> drop_until;  // after a seek: frames before this one are dropped
    int bad_packets = 0;
    std::string name;     // the file's path, for reports
    std::string problem;  // why decoding stopped before the file's end; empty when it did not
    bool end_checked = false;
    bool problem_taken = false;

    ~SourceState() { ff::av_channel_layout_uninit(&in_layout); }

    size_t pending_frames() const noexcept {
        return (pending.size() - pending_pos) / static_cast<size_t>(out.channels);
    }
    int64_t frame_of_next_pending() const noexcept {
        return pending_frame + static_cast<int64_t>(pending_pos / static_cast<size_t>(out.channels));
    }
};

}  // namespace detail

namespace {

using detail::DeviceState;
using detail::SourceState;

// SDL's device thread. Copies, scales and counts; nothing else.
void SDLCALL device_callback(void* userdata, Uint8* stream, int len) {
    auto& d = *static_cast<DeviceState*>(userdata);
    if (!d.priority_asked) {
        // This thread must be on time however busy the machine is; where the
        // system refuses, it keeps the priority SDL gave it.
        d.priority_asked = true;
        (void)platform::make_current_thread_realtime();
    }
    auto* out = reinterpret_cast<float*>(stream);
    const uint64_t ch = static_cast<uint64_t>(d.format.channels);
    const uint64_t frames = static_cast<uint64_t>(len) / (sizeof(float) * ch);
    uint64_t n = 0;
    const bool paused = d.paused.load(std::memory_order_relaxed);
    float gain = d.gain.load(std::memory_order_relaxed);
    // Paused while nothing was playing: there is nothing to fade.
    if (paused && !d.was_playing.load(std::memory_order_relaxed)) gain = 0.0f;
    if (d.ring != nullptr && !(paused && gain <= 0.0f)) {
        const uint64_t r = d.read.load(std::memory_order_relaxed);
        const uint64_t w = d.write.load(std::memory_order_acquire);
        const uint64_t available = std::min(frames, w - r);
        const float volume = d.volume.load(std::memory_order_relaxed);
        const float step = 1.0f / static_cast<float>(d.fade_frames);
        if (!paused && gain >= 1.0f) {
            // Playing steadily: a plain copy at the volume.
            n = available;
            const uint64_t start = r & d.mask;
            const uint64_t first = std::min(n, d.capacity - start);
            const float* a = d.ring + start * ch;
            for (uint64_t i = 0; i < first * ch; ++i) out[i] = a[i] * volume;
            for (uint64_t i = 0; i < (n - first) * ch; ++i) out[first * ch + i] = d.ring[i] * volume;
        } else {
            // Fading in after a resume, or out towards a pause, where the
            // position then stands.
            for (; n < available && !(paused && gain <= 0.0f); ++n) {
                const float* frame = d.ring + ((r + n) & d.mask) * ch;
                gain = paused ? std::max(0.0f, gain - step) : std::min(1.0f, gain + step);
                for (uint64_t c = 0; c < ch; ++c) out[n * ch + c] = frame[c] * volume * gain;
            }
        }
        d.read.store(r + n, std::memory_order_release);
    }
    d.gain.store(gain, std::memory_order_relaxed);
    d.was_playing.store(n > 0, std::memory_order_relaxed);
    std::memset(stream + n * ch * sizeof(float), 0, static_cast<size_t>(len) - n * ch * sizeof(float));
    if (n > 0 && d.probe_armed.load(std::memory_order_relaxed)) {
        for (uint64_t i = 0; i < n * ch; ++i) {
            if (out[i] != 0.0f) {
                d.probe_hit.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                  std::memory_order_relaxed);
                d.probe_armed.store(false, std::memory_order_relaxed);
                break;
            }
        }
    }
}

// Opens device `name` (the default for none) for `want`; with `exact`, SDL
// converts to whatever the device runs at, so `want` stays the format.
bool open_device(DeviceState& d, const char* name, OutputFormat want, bool exact = false) {
    SDL_AudioSpec spec{};
    spec.freq = want.rate;
    spec.format = AUDIO_F32SYS;
    spec.channels = static_cast<Uint8>(want.channels);
    spec.samples = static_cast<Uint16>(
        std::clamp<uint64_t>(next_power_of_two(static_cast<uint64_t>(want.rate) * kDeviceBufferMs / 1000), 256, 32768));
    spec.callback = device_callback;
    spec.userdata = &d;
    d.priority_asked = false;  // no callback runs before the device is opened
    SDL_AudioSpec have{};
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(
        name, 0, &spec, &have, exact ? 0 : SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE);
    if (id == 0) return false;
    d.id = id;
    d.format = OutputFormat{have.freq, have.channels};
    d.fade_frames = static_cast<uint64_t>(std::max(1, have.freq * kFadeMs / 1000));
    return true;
}

bool sane_rate(int rate) { return rate >= kMinInputRate && rate <= kMaxInputRate; }

// (Re)builds the resampler when the decoded frames' layout, rate or sample format changes.
bool ensure_resampler(SourceState& s, const AVFrame& f) {
    if (s.swr && f.sample_rate == s.in_rate && f.format == s.in_format &&
        ff::av_channel_layout_compare(&f.ch_layout, &s.in_layout) == 0)
        return true;
    if (!sane_rate(f.sample_rate)) return false;
    s.swr.reset();
    ff::av_channel_layout_uninit(&s.in_layout);
    AVChannelLayout in{};
    if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || ff::av_channel_layout_check(&f.ch_layout) == 0) {
        if (f.ch_layout.nb_channels <= 0) return false;
        ff::av_channel_layout_default(&in, f.ch_layout.nb_channels);
    } else if (ff::av_channel_layout_copy(&in, &f.ch_layout) < 0) {
        return false;
    }
    AVChannelLayout out{};
    ff::av_channel_layout_default(&out, s.out.channels);
    SwrContext* raw = nullptr;
    int r = ff::swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, s.out.rate, &in, static_cast<AVSampleFormat>(f.format),
                                f.sample_rate, 0, nullptr);
    ff::av_channel_layout_uninit(&out);
    ff::av_channel_layout_uninit(&in);
    SwrPtr swr(raw);
    if (r < 0 || !swr || ff::swr_init(swr.get()) < 0) return false;
    s.swr = std::move(swr);
    s.in_rate = f.sample_rate;
    s.in_format = f.format;
    if (ff::av_channel_layout_copy(&s.in_layout, &f.ch_layout) < 0) s.in_layout = AVChannelLayout{};
    s.resampler_flushed = false;
    return true;
}

// Takes `n` converted frames now in `pending`; drops what lies before a seek
// target. True when some are left to play.
bool take_converted(SourceState& s, int n) {
    const size_t ch = static_cast<size_t>(s.out.channels);
    if (s.end_frame) n = static_cast<int>(std::clamp<int64_t>(*s.end_frame - s.next_frame, 0, std::max(n, 0)));
    s.pending.resize(static_cast<size_t>(std::max(n, 0)) * ch);
    s.pending_pos = 0;
    s.pending_frame = s.next_frame;
    s.next_frame += std::max(n, 0);
    if (n <= 0) return false;
    if (s.drop_until) {
        if (s.next_frame <= *s.drop_until) {
            s.pending.clear();
            return false;
        }
        if (s.pending_frame < *s.drop_until) s.pending_pos = static_cast<size_t>(*s.drop_until - s.pending_frame) * ch;
        s.drop_until.reset();
    }
    return true;
}

void release_frame(SourceState& s) {
    ff::av_frame_unref(s.frame.get());
    s.frame_held = false;
    s.frame_offset = 0;
}

// Starts converting the frame just decoded into `frame`. False (and the frame
// released) when it cannot be converted.
bool take_frame(SourceState& s) {
    const AVFrame& f = *s.frame;
    if (f.nb_samples <= 0 || !ensure_resampler(s, f)) {
        release_frame(s);
        return false;
    }
    if (s.resync) {
        s.resync = false;
        if (f.best_effort_timestamp != AV_NOPTS_VALUE) {
            double secs = static_cast<double>(f.best_effort_timestamp - s.start_pts) * av_q2d(s.time_base);
            s.next_frame = std::max<int64_t>(0, std::llround(secs * s.out.rate));
        }
    }
    s.frame_held = true;
    s.frame_offset = 0;
    return true;
}

// Converts the next slice of the held frame: as many input samples as make
// about kChunkFrames output frames (at least one). True when some output is
// left to play.
bool convert_slice(SourceState& s) {
    const AVFrame& f = *s.frame;
    const int left = f.nb_samples - s.frame_offset;
    const auto want = std::max<int64_t>(1, ff::av_rescale(kChunkFrames, s.in_rate, s.out.rate));
    const int count = static_cast<int>(std::min<int64_t>(left, want));

    // Pointers to the slice: one per plane, or one for interleaved samples.
    const auto format = static_cast<AVSampleFormat>(f.format);
    const int bytes = ff::av_get_bytes_per_sample(format);
    const bool planar = ff::av_sample_fmt_is_planar(format);
    const int planes = planar ? f.ch_layout.nb_channels : 1;
    const int64_t step = int64_t{s.frame_offset} * bytes * (planar ? 1 : f.ch_layout.nb_channels);
    s.slice.resize(static_cast<size_t>(std::max(planes, 1)));
    for (int p = 0; p < planes; ++p) s.slice[static_cast<size_t>(p)] = f.extended_data[p] + step;

    s.frame_offset += count;
    // The bound covers what the resampler still holds from earlier slices.
    const int capacity = ff::swr_get_out_samples(s.swr.get(), count);
    int n = 0;
    if (capacity > 0) {
        s.pending.resize(static_cast<size_t>(capacity) * static_cast<size_t>(s.out.channels));
        auto* out = reinterpret_cast<uint8_t*>(s.pending.data());
        n = ff::swr_convert(s.swr.get(), &out, capacity, s.slice.data(), count);
    }
    if (s.frame_offset >= f.nb_samples) release_frame(s);
    return take_converted(s, n);
}

// The few samples the resampler still holds at the end of the stream, a
// slice at a time.
bool flush_resampler(SourceState& s) {
    while (s.swr && !s.resampler_flushed) {
        s.pending.resize(static_cast<size_t>(kChunkFrames) * static_cast<size_t>(s.out.channels));
        auto* out = reinterpret_cast<uint8_t*>(s.pending.data());
        const int n = ff::swr_convert(s.swr.get(), &out, kChunkFrames, nullptr, 0);
        if (n <= 0) {
            s.resampler_flushed = true;
            break;
        }
        if (take_converted(s, n)) return true;
    }
    return false;
}

// "m:ss" of whole seconds.
std::string clock_text(double secs) {
    const auto whole = static_cast<uint64_t>(std::max(0.0, secs));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(whole / 60),
                  static_cast<unsigned long long>(whole % 60));
    return buf;
}

// At the end of the stream: a file that stopped well short of the length it
// declares was cut short, though every read and decode succeeded.
void check_early_end(SourceState& s) {
    if (s.end_checked) return;
    s.end_checked = true;
    if (!s.problem.empty() || !s.total) return;
    const double reached = static_cast<double>(s.next_frame) / s.out.rate;
    const double total = s.total->as_secs_f64();
    if (reached + kEarlyEndSlackSecs < total)
        s.problem = "the file ends early, at " + clock_text(reached) + " of " + clock_text(total);
}

// Decodes and converts the next slice of samples into `pending`. False at the
// end of the stream; read and decode errors end the stream early (`problem`
// says why).
bool produce(SourceState& s) {
    while (!s.finished) {
        if (s.frame_held) {
            if (convert_slice(s)) return true;
            continue;
        }
        int r = ff::avcodec_receive_frame(s.codec.get(), s.frame.get());
        if (r == 0) {
            take_frame(s);
            continue;
        }
        if (r != AVERROR(EAGAIN) || s.draining) {
            // A decoder that fails mid-stream ends the track there.
            if (r != AVERROR(EAGAIN) && r != AVERROR_EOF && s.problem.empty())
                s.problem = "cannot decode: " + av_error_text(r);
            if (flush_resampler(s)) return true;
            s.finished = true;
            break;
        }
        r = ff::av_read_frame(s.format.get(), s.packet.get());
        if (r < 0) {
            if (r != AVERROR_EOF && s.problem.empty()) s.problem = "cannot read: " + av_error_text(r);
            ff::avcodec_send_packet(s.codec.get(), nullptr);
            s.draining = true;
            continue;
        }
        if (s.packet->stream_index != s.stream) {
            ff::av_packet_unref(s.packet.get());
            continue;
        }
        r = ff::avcodec_send_packet(s.codec.get(), s.packet.get());
        ff::av_packet_unref(s.packet.get());
        if (r < 0 && r != AVERROR(EAGAIN) && ++s.bad_packets > kMaxBadPackets) {
            s.finished = true;
            if (s.problem.empty()) s.problem = "cannot decode: " + av_error_text(r);
        }
    }
    s.pending.clear();
    s.pending_pos = 0;
    check_early_end(s);
    return false;
}

// Decodes until some samples are waiting (or the stream has ended).
void prime(SourceState& s) {
    while (s.pending_frames() == 0 && produce(s)) {
    }
}

// Where the file says its last real sample is, in output frames, for the
// formats whose decoders can run on past it into the encoder's padding:
// - An MP4 (AAC, ALAC) says how many samples it holds after the encoder's
//   priming in iTunes' iTunSMPB tag (" 00000000 priming padding count …", in
//   hex) or in its edit list, which FFmpeg turns into the stream's length.
//   The demuxer skips the priming (the edit list); the padding is cut here.
// - An Ogg stream's length comes from its last page's granule position, which
//   counts real samples; FFmpeg's end trimming of Vorbis can fall short of it.
//   (For Opus it also counts the pre-skip, which FFmpeg removes: a bound the
//   decoder never reaches.)
// MP3 (the LAME header's delay and padding), FLAC and WAV come out exact.
std::optional<int64_t> declared_end_frame(const AVFormatContext& fmt, const AVStream& st, OutputFormat out) {
    if (fmt.iformat == nullptr) return std::nullopt;
    const bool ogg = std::strcmp(fmt.iformat->name, "ogg") == 0;
    if (!ogg && std::strstr(fmt.iformat->name, "mp4") == nullptr) return std::nullopt;
    const int rate = st.codecpar->sample_rate;
    if (!sane_rate(rate)) return std::nullopt;
    for (AVDictionary* tags : {fmt.metadata, st.metadata}) {
        if (ogg) break;
        const AVDictionaryEntry* e = ff::av_dict_get(tags, "iTunSMPB", nullptr, 0);
        unsigned zero = 0, priming = 0, padding = 0;
        unsigned long long count = 0;
        if (e != nullptr && std::sscanf(e->value, " %x %x %x %llx", &zero, &priming, &padding, &count) == 4 &&
            count > 0 && count < (1ull << 40))
            return ff::av_rescale(static_cast<int64_t>(count), out.rate, rate);
    }
    if (st.duration == AV_NOPTS_VALUE || st.duration <= 0) return std::nullopt;
    return ff::av_rescale_q(st.duration, st.time_base, AVRational{1, out.rate});
}

bool seek_source(SourceState& s, Duration target) {
    // Far beyond any real track: keeps the arithmetic below in range.
    constexpr uint64_t kMaxSecs = uint64_t{1} << 31;
    if (target.secs >= kMaxSecs) target = Duration{kMaxSecs, 0};
    const int64_t us = static_cast<int64_t>(target.secs) * 1'000'000 + target.nanos / 1000;
    const int64_t ts = ff::av_rescale_q(us, AV_TIME_BASE_Q, s.time_base) + s.start_pts;
    if (ff::avformat_seek_file(s.format.get(), s.stream, INT64_MIN, ts, ts, 0) < 0) return false;
    ff::avcodec_flush_buffers(s.codec.get());
    release_frame(s);
    s.swr.reset();
    ff::av_channel_layout_uninit(&s.in_layout);
    s.pending.clear();
    s.pending_pos = 0;
    s.draining = false;
    s.finished = false;
    s.resampler_flushed = false;
    s.bad_packets = 0;
    s.end_checked = false;
    // Seeks land on a packet at or before the target: decode from there and drop up to the exact frame.
    const int64_t target_frame = static_cast<int64_t>(std::llround(target.as_secs_f64() * s.out.rate));
    s.next_frame = target_frame;
    s.pending_frame = target_frame;
    s.drop_until = target_frame;
    s.resync = true;
    return true;
}

}  // namespace

// ---------------------------------------------------------------- AudioOutput

void release_audio_thread_state() noexcept { SDL_TLSCleanup(); }

detail::DeviceState::~DeviceState() {
    if (id != 0) with_audio([&] { SDL_CloseAudioDevice(id); });
}

AudioLibrary::AudioLibrary() {
    std::lock_guard lock(g_audio_mutex);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        error_ = SDL_GetError();
        if (error_.empty()) error_ = "the audio subsystem did not start";
        return;
    }
    g_audio_running = true;
}

AudioLibrary::~AudioLibrary() {
    std::lock_guard lock(g_audio_mutex);
    if (!g_audio_running) return;
    g_audio_running = false;
    // Closes every device still open and waits for SDL's device threads.
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

AudioOutput::AudioOutput(std::unique_ptr<detail::DeviceState> device) noexcept : device_(std::move(device)) {}
AudioOutput::AudioOutput(AudioOutput&&) noexcept = default;
AudioOutput& AudioOutput::operator=(AudioOutput&&) noexcept = default;
AudioOutput::~AudioOutput() = default;

OutputFormat AudioOutput::format() const noexcept { return device_ ? device_->format : OutputFormat{}; }

std::expected<AudioOutput, std::string> AudioOutput::open_default() {
    std::lock_guard lock(g_audio_mutex);
    if (!g_audio_running) return std::unexpected(std::string("the audio subsystem is not running"));
    auto device = std::make_unique<DeviceState>();

    OutputFormat want = kFallbackFormat;
    char* name = nullptr;
    SDL_AudioSpec preferred{};
    if (SDL_GetDefaultAudioInfo(&name, &preferred, 0) == 0) {
        SDL_free(name);
        if (preferred.freq > 0) want.rate = preferred.freq;
        if (preferred.channels > 0) want.channels = std::min<int>(preferred.channels, 8);
    }

    if (open_device(*device, nullptr, want)) return AudioOutput(std::move(device));
    std::string error = SDL_GetError();
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i) {
        const char* listed = SDL_GetAudioDeviceName(i, 0);
        if (listed != nullptr && open_device(*device, listed, want)) return AudioOutput(std::move(device));
    }
    return std::unexpected(std::move(error));
}

// --------------------------------------------------------------------- Source

Source::Source(std::unique_ptr<detail::SourceState> state) noexcept : state_(std::move(state)) {}
Source::Source(Source&&) noexcept = default;
Source& Source::operator=(Source&&) noexcept = default;
Source::~Source() = default;

std::optional<Duration> Source::total() const noexcept { return state_->total; }

void Source::set_gain(float gain) noexcept { state_->gain = std::isfinite(gain) && gain > 0.0f ? gain : 1.0f; }

std::expected<void, std::string> Source::load_decoders() {
    if (auto loaded = ff::load(); !loaded) return std::unexpected("cannot load FFmpeg: " + loaded.error());
    // FFmpeg's own log lines would clutter standard error; failures come back as values.
    static const bool quiet = (ff::av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    return {};
}

std::expected<Source, std::string> Source::open(const std::filesystem::path& path, OutputFormat format) {
    if (auto loaded = load_decoders(); !loaded) return std::unexpected(loaded.error());
    auto s = std::make_unique<SourceState>();
    s->out = format;
    s->name = to_utf8_lossy(platform::path_to_bytes(path.native()));
    s->file = open_file(path);
    if (!s->file) {
        if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(std::string("file not found"));
        return std::unexpected(std::string("cannot read the file: ") + std::strerror(errno));
    }

    auto* buffer = static_cast<unsigned char*>(ff::av_malloc(kReadBufferSize));
    if (buffer == nullptr) return std::unexpected(std::string("out of memory"));
    s->avio.reset(
        ff::avio_alloc_context(buffer, kReadBufferSize, 0, s->file.get(), ff::read_stdio, nullptr, ff::seek_stdio));
    if (!s->avio) {
        ff::av_free(buffer);
        return std::unexpected(std::string("out of memory"));
    }

    AVFormatContext* fmt = ff::avformat_alloc_context();
    if (fmt == nullptr) return std::unexpected(std::string("out of memory"));
    fmt->pb = s->avio.get();
    fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The format is recognised from the content alone; on failure FFmpeg frees `fmt`.
    if (int r = ff::avformat_open_input(&fmt, nullptr, nullptr, nullptr); r < 0)
        return std::unexpected("unrecognised format: " + av_error_text(r));
    s->format.reset(fmt);
    if (int r = ff::avformat_find_stream_info(fmt, nullptr); r < 0)
        return std::unexpected("unreadable stream: " + av_error_text(r));

    const AVCodec* decoder = nullptr;
    s->stream = ff::av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (s->stream < 0 || decoder == nullptr) return std::unexpected(std::string("no audio stream"));
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (static_cast<int>(i) != s->stream) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = fmt->streams[s->stream];
    if (st->codecpar->sample_rate != 0 && !sane_rate(st->codecpar->sample_rate))
        return std::unexpected("unsupported sample rate: " + std::to_string(st->codecpar->sample_rate) + " Hz");
    s->time_base = st->time_base;
    s->start_pts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;

    s->codec.reset(ff::avcodec_alloc_context3(decoder));
    if (!s->codec) return std::unexpected(std::string("out of memory"));
    if (ff::avcodec_parameters_to_context(s->codec.get(), st->codecpar) < 0)
        return std::unexpected(std::string("bad codec parameters"));
    s->codec->pkt_timebase = st->time_base;
    if (int r = ff::avcodec_open2(s->codec.get(), decoder, nullptr); r < 0)
        return std::unexpected("cannot open the decoder: " + av_error_text(r));
    s->frame.reset(ff::av_frame_alloc());
    s->packet.reset(ff::av_packet_alloc());
    if (!s->frame || !s->packet) return std::unexpected(std::string("out of memory"));

    // A length guessed from the bit rate is often far off; the caller has a better one.
    if (fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        double secs = 0.0;
        if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
            secs = static_cast<double>(st->duration) * av_q2d(st->time_base);
        else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            secs = static_cast<double>(fmt->duration) / AV_TIME_BASE;
        if (secs > 0.0) s->total = Duration::from_secs_f64(secs);
    }

    s->end_frame = declared_end_frame(*fmt, *st, format);
    prime(*s);
    if (s->pending_frames() == 0) return std::unexpected(std::string("no audio could be decoded"));
    return Source(std::move(s));
}

// --------------------------------------------------------------------- Player

Player::Player(detail::DeviceState* device, std::unique_ptr<float[]> ring, uint64_t capacity) noexcept
    : device_(device), ring_(std::move(ring)) {
    with_device_locked(device_->id, [&] {
        device_->ring = ring_.get();
        device_->capacity = capacity;
        device_->mask = capacity - 1;
        device_->read.store(0);
        device_->write.store(0);
    });
    with_audio([&] { SDL_PauseAudioDevice(device_->id, 0); });
}

Player::Player(Player&& other) noexcept
    : device_(std::exchange(other.device_, nullptr)),
      ring_(std::move(other.ring_)),
      source_(std::move(other.source_)),
      heard_(std::move(other.heard_)),
      next_(std::move(other.next_)),
      boundary_(other.boundary_),
      next_base_(other.next_base_),
      next_ticket_(other.next_ticket_),
      last_ticket_(other.last_ticket_),
      advanced_(other.advanced_),
      base_frame_(other.base_frame_),
      heard_start_(other.heard_start_),
      fade_in_left_(other.fade_in_left_),
      paused_at_(other.paused_at_),
      resting_(other.resting_),
      lost_(other.lost_),
      output_error_(std::move(other.output_error_)),
      problems_(std::move(other.problems_)),
      quiet_since_(other.quiet_since_) {
    other.source_.reset();
    other.heard_.reset();
    other.next_.reset();
}

Player::~Player() {
    if (device_ == nullptr) return;
    // The device thread must stop reading the ring before it is freed.
    with_device_locked(device_->id, [&] {
        device_->ring = nullptr;
        device_->capacity = 0;
        device_->mask = 0;
    });
}

std::expected<Player, std::string> Player::create(AudioOutput& output) {
    detail::DeviceState* device = output.device_.get();
    if (device == nullptr) return std::unexpected(std::string("no output device"));
    // Over a second of sound: the owner refills it every 100 ms.
    const uint64_t capacity = next_power_of_two(static_cast<uint64_t>(std::max(device->format.rate, 8000)));
    std::unique_ptr<float[]> ring(new (std::nothrow) float[capacity * static_cast<uint64_t>(device->format.channels)]);
    if (!ring) return std::unexpected(std::string("cannot allocate the sample buffer"));
    return Player(device, std::move(ring), capacity);
}

OutputFormat Player::format() const noexcept { return device_->format; }

void Player::flush_device_side() noexcept {
    // SDL holds this lock only while the callback runs, and the callback only
    // copies: the wait is bounded by one callback's copy.
    with_device_locked(device_->id, [&] {
        DeviceState& d = *device_;
        const uint64_t r = d.read.load(std::memory_order_relaxed);
        const uint64_t w = d.write.load(std::memory_order_relaxed);
        // The sound that is heard now fades out over the next frames instead
        // of stopping mid-wave; what follows them goes. While paused only
        // what is left of the pause's own fade plays (nothing once it has
        // faded out), so nothing of the old sound is left for the resume.
        uint64_t keep = d.ring == nullptr ? 0 : std::min(w - r, d.fade_frames);
        if (d.paused.load(std::memory_order_relaxed)) {
            const auto fading = static_cast<uint64_t>(
                std::ceil(d.gain.load(std::memory_order_relaxed) * static_cast<float>(d.fade_frames)));
            keep = std::min(keep, fading);
        }
        const size_t ch = static_cast<size_t>(d.format.channels);
        for (uint64_t k = 0; k < keep; ++k) {
            float* frame = d.ring + ((r + k) & d.mask) * ch;
            const float g = static_cast<float>(keep - k - 1) / static_cast<float>(keep);
            for (size_t c = 0; c < ch; ++c) frame[c] *= g;
        }
        d.write.store(r + keep, std::memory_order_relaxed);
        // The faded frames are not the new source's: its count starts once they are played.
        heard_start_ = r + keep;
    });
    // Whatever followed in the buffer is gone, a next source's start included.
    heard_.reset();
    if (boundary_) next_ticket_ = 0;
    boundary_.reset();
}

void Player::stop() {
    flush_device_side();
    if (paused_at_) paused_at_ = Duration{};
    source_.reset();
    next_.reset();
    next_ticket_ = 0;
    advanced_.reset();
    base_frame_ = 0;
}

bool Player::wake() noexcept {
    if (!resting_) return true;
    bool opened = false;
    std::string error = "the audio subsystem is not running";
    with_audio([&] {
        opened = open_device(*device_, nullptr, device_->format, true);
        if (opened) SDL_PauseAudioDevice(device_->id, 0);
        else error = SDL_GetError();
    });
    resting_ = !opened;
    lost_ = !opened;
    if (opened) output_error_.clear();
    else output_error_ = error.empty() ? "the default output cannot be opened" : std::move(error);
    quiet_since_.reset();
    return opened;
}

void Player::check_output() noexcept {
    if (resting_) return;
    // SDL marks a device that went away as stopped (its callback keeps
    // running, into nowhere); the program never stops a device otherwise.
    bool gone = false;
    with_audio([&] {
        gone = SDL_GetAudioDeviceStatus(device_->id) == SDL_AUDIO_STOPPED;
        if (gone) SDL_CloseAudioDevice(device_->id);
    });
    if (!gone) return;
    device_->id = 0;
    resting_ = true;
    lost_ = true;
    output_error_ = "the output device went away";
}

std::optional<std::string> Player::take_problem() {
    if (problems_.empty()) return std::nullopt;
    std::string first = std::move(problems_.front());
    problems_.erase(problems_.begin());
    return first;
}

void Player::rest() noexcept {
    if (resting_) return;
    // Read without the device lock, which this regular check would otherwise
    // take from the device's thread: the callback's last call tells.
    const DeviceState& d = *device_;
    const bool silent = !d.was_playing.load(std::memory_order_relaxed);
    const bool faded = silent && d.gain.load(std::memory_order_relaxed) <= 0.0f;
    const bool quiet = (d.paused.load(std::memory_order_relaxed) && faded) || (empty() && silent);
    const auto now = std::chrono::steady_clock::now();
    if (!quiet) {
        quiet_since_.reset();
        return;
    }
    if (!quiet_since_) quiet_since_ = now;
    if (now - *quiet_since_ < kRestAfter) return;
    // What is buffered stays, and plays on from where it stood when woken.
    with_audio([&] { SDL_CloseAudioDevice(device_->id); });
    device_->id = 0;
    resting_ = true;
}

void Player::append(Source source) {
    flush_device_side();
    next_.reset();
    next_ticket_ = 0;
    advanced_.reset();
    if (paused_at_) paused_at_ = Duration{};
    fade_in_left_ = 0;  // a track starts at its own beginning
    source_ = std::move(source);
    base_frame_ = static_cast<uint64_t>(std::max<int64_t>(0, source_->state_->frame_of_next_pending()));
    refill();
    // A resting device opens once the buffer is full: its first callbacks
    // would otherwise find the buffer being filled and play a gap.
    (void)wake();
}

void Player::set_paused(bool paused) noexcept {
    if (!paused) (void)wake();
    // The position shown stands where the pause came, while the sound still
    // fades out over the next few milliseconds.
    if (paused && !device_->paused.load(std::memory_order_relaxed)) paused_at_ = position();
    if (!paused) paused_at_.reset();
    device_->paused.store(paused, std::memory_order_relaxed);
}

void Player::set_volume(float volume) noexcept {
    if (!(volume > 0.0f)) volume = 0.0f;  // also NaN
    device_->volume.store(std::min(volume, 4.0f), std::memory_order_relaxed);
}

void Player::set_current_gain(float gain) noexcept {
    settle();
    Source* heard = heard_ ? &*heard_ : source_ ? &*source_ : nullptr;
    if (heard == nullptr) return;
    const float old = heard->state_->gain;
    heard->set_gain(gain);
    const float ratio = heard->state_->gain / old;
    if (ratio == 1.0f) return;
    // The heard source's frames still buffered move from the old gain to the
    // new one over the fade's length; the device cannot read them meanwhile.
    with_device_locked(device_->id, [&] {
        DeviceState& d = *device_;
        if (d.ring == nullptr) return;
        const uint64_t r = d.read.load(std::memory_order_relaxed);
        const uint64_t end = boundary_ ? *boundary_ : d.write.load(std::memory_order_relaxed);
        const size_t ch = static_cast<size_t>(d.format.channels);
        for (uint64_t k = 0; static_cast<int64_t>(end - (r + k)) > 0; ++k) {
            const float t = std::min(1.0f, static_cast<float>(k + 1) / static_cast<float>(d.fade_frames));
            const float g = 1.0f + (ratio - 1.0f) * t;
            float* frame = d.ring + ((r + k) & d.mask) * ch;
            for (size_t c = 0; c < ch; ++c) frame[c] *= g;
        }
    });
}

bool Player::seek(Duration target) {
    settle();
    // The seek is meant for the source heard, not the next one waiting in the buffer.
    if (boundary_ && unwind_next()) next_.reset();
    if (empty()) return false;  // a source that has played out counts as none
    SourceState& s = *source_->state_;
    if (s.total && target > *s.total) target = *s.total;
    if (!seek_source(s, target)) return false;
    // Decode the new position before dropping the old samples: no gap of silence.
    prime(s);
    flush_device_side();
    base_frame_ = static_cast<uint64_t>(std::max<int64_t>(0, s.frame_of_next_pending()));
    // The new position starts mid-wave too: it fades in.
    fade_in_left_ = device_->fade_frames;
    if (paused_at_) {
        // Seeking while paused moves the position shown to the new one.
        paused_at_.reset();
        paused_at_ = position();
    }
    refill();
    return true;
}

void Player::refill() {
    if (!source_) return;
    SourceState& s = *source_->state_;
    DeviceState& d = *device_;
    const size_t ch = static_cast<size_t>(d.format.channels);
    for (;;) {
        if (s.pending_frames() == 0 && !produce(s)) {
            if (!s.problem.empty() && !s.problem_taken) {
                s.problem_taken = true;
                problems_.push_back(s.name + ": " + s.problem);
            }
            // Played out: the next source follows at once, in the same
            // stream, one at a time (the one before must have been heard).
            if (!next_ || boundary_) return;
            heard_ = std::move(source_);
            source_ = std::move(next_);
            next_.reset();
            boundary_ = d.write.load(std::memory_order_relaxed);
            next_base_ = static_cast<uint64_t>(std::max<int64_t>(0, source_->state_->frame_of_next_pending()));
            refill();
            return;
        }
        const uint64_t w = d.write.load(std::memory_order_relaxed);
        const uint64_t r = d.read.load(std::memory_order_acquire);
        const uint64_t free = d.capacity - (w - r);
        if (free == 0) return;
        const uint64_t n = std::min<uint64_t>(free, s.pending_frames());
        const uint64_t start = w & d.mask;
        const uint64_t first = std::min(n, d.capacity - start);
        const float* src = s.pending.data() + s.pending_pos;
        std::memcpy(ring_.get() + start * ch, src, first * ch * sizeof(float));
        std::memcpy(ring_.get(), src + first * ch, (n - first) * ch * sizeof(float));
        // Frames not yet published are the owner's to change.
        if (s.gain != 1.0f) {
            for (uint64_t i = 0; i < first * ch; ++i) ring_[start * ch + i] *= s.gain;
            for (uint64_t i = 0; i < (n - first) * ch; ++i) ring_[i] *= s.gain;
        }
        for (uint64_t k = 0; k < n && fade_in_left_ > 0; ++k, --fade_in_left_) {
            float* frame = ring_.get() + ((w + k) & d.mask) * ch;
            const float g = 1.0f - static_cast<float>(fade_in_left_) / static_cast<float>(d.fade_frames + 1);
            for (size_t c = 0; c < ch; ++c) frame[c] *= g;
        }
        d.write.store(w + n, std::memory_order_release);
        s.pending_pos += n * ch;
    }
}

uint64_t Player::heard_read() const noexcept {
    const uint64_t r = device_->read.load(std::memory_order_acquire);
    // Until the advance is taken the position stays with the source before.
    if (boundary_ && static_cast<int64_t>(r - *boundary_) > 0) return *boundary_;
    return r;
}

void Player::settle() noexcept {
    if (!boundary_) return;
    const uint64_t r = device_->read.load(std::memory_order_acquire);
    if (static_cast<int64_t>(r - *boundary_) < 0) return;
    // The device has reached the next source's first sample.
    heard_.reset();
    heard_start_ = *boundary_;
    base_frame_ = next_base_;
    boundary_.reset();
    advanced_ = std::exchange(next_ticket_, 0);
    if (paused_at_) paused_at_ = Duration{};
}

bool Player::unwind_next() noexcept {
    // The next source's samples leave the buffer unless the device has
    // reached them; decided under the device lock, where `read` stands still.
    bool unwound = false;
    with_device_locked(device_->id, [&] {
        const uint64_t r = device_->read.load(std::memory_order_relaxed);
        if (static_cast<int64_t>(*boundary_ - r) <= 0) return;
        device_->write.store(*boundary_, std::memory_order_relaxed);
        unwound = true;
    });
    if (!unwound) {
        settle();
        return false;
    }
    source_ = std::move(heard_);
    heard_.reset();
    boundary_.reset();
    next_ticket_ = 0;
    return true;
}

uint64_t Player::set_next(std::optional<Source> next) {
    settle();
    if (boundary_) (void)unwind_next();
    next_ = std::move(next);
    next_ticket_ = next_ ? ++last_ticket_ : 0;
    const uint64_t ticket = next_ticket_;
    refill();
    return ticket;
}

bool Player::has_next() const noexcept { return next_.has_value() || boundary_.has_value(); }

std::optional<uint64_t> Player::take_advance() noexcept {
    settle();
    return std::exchange(advanced_, std::nullopt);
}

std::optional<std::chrono::nanoseconds> Player::until_advance() const noexcept {
    if (!boundary_) return std::nullopt;
    const uint64_t r = device_->read.load(std::memory_order_acquire);
    const auto left = static_cast<int64_t>(*boundary_ - r);
    if (left <= 0) return std::chrono::nanoseconds{0};
    return std::chrono::nanoseconds{left * 1'000'000'000 / device_->format.rate};
}

Duration Player::position() const noexcept {
    if (!source_) return {};
    if (paused_at_) return *paused_at_;
    // Below zero while the old sound's faded frames still play: the new
    // position is shown from the start.
    const auto played = static_cast<int64_t>(heard_read() - heard_start_);
    const uint64_t frames = base_frame_ + static_cast<uint64_t>(std::max<int64_t>(0, played));
    const auto rate = static_cast<uint64_t>(device_->format.rate);
    return Duration{frames / rate, static_cast<uint32_t>((frames % rate) * 1'000'000'000ull / rate)};
}

bool Player::empty() const noexcept {
    if (!source_) return true;
    if (boundary_ || next_) return false;
    const SourceState& s = *source_->state_;
    return s.finished && s.pending_frames() == 0 &&
           device_->read.load(std::memory_order_acquire) == device_->write.load(std::memory_order_relaxed);
}

void Player::arm_audible_probe() noexcept {
    device_->probe_hit.store(0, std::memory_order_relaxed);
    device_->probe_armed.store(true, std::memory_order_relaxed);
}

std::optional<std::chrono::steady_clock::time_point> Player::audible_since() const noexcept {
    int64_t ticks = device_->probe_hit.load(std::memory_order_relaxed);
    if (ticks == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

}  // namespace tolvaren
