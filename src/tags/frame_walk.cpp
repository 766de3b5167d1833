#include "tags/frame_walk.h"

#include <array>
#include <string_view>

#include "tags/stream_reader.h"

namespace tolvaren {

namespace {

// A damaged stretch longer than this without two matching frames ends a walk.
constexpr int64_t kMaxResyncGap = 1 << 20;
// Frames in a row that make a stretch of bytes count as audio.
constexpr int kMpegRunFrames = 4;
constexpr int kAdtsRunFrames = 3;

struct MpegFrame {
    int version = 0;      // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int layer = 0;        // 1, 2 or 3
    int sample_rate = 0;
    int length = 0;       // bytes, header included
    int samples = 0;
};

// Parses a 4-byte MPEG audio header; false for anything that is not one
// (free-format frames included, whose length cannot be known from the header).
bool parse_mpeg_header(const unsigned char* h, MpegFrame& f) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version = (h[1] >> 3) & 3;
    const int layer_bits = (h[1] >> 1) & 3;
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return false;
    static constexpr std::array<std::array<int, 15>, 5> kBitrates = {{
        {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // MPEG-1 layer I
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // MPEG-1 layer II
        {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // MPEG-1 layer III
        {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},    // MPEG-2/2.5 layer I
        {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},         // MPEG-2/2.5 layers II, III
    }};
    static constexpr std::array<std::array<int, 3>, 4> kRates = {{
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}}};
    const int layer = 4 - layer_bits;
    const bool v1 = version == 3;
    const int table = v1 ? layer - 1 : (layer == 1 ? 3 : 4);
    const int64_t bitrate = int64_t{kBitrates[table][bitrate_index]} * 1000;
    const int rate = kRates[version][rate_index];
    const int padding = (h[2] >> 1) & 1;
    f.version = version;
    f.layer = layer;
    f.sample_rate = rate;
    if (layer == 1) {
        f.samples = 384;
        f.length = static_cast<int>((12 * bitrate / rate + padding) * 4);
    } else {
        f.samples = (layer == 3 && !v1) ? 576 : 1152;
        f.length = static_cast<int>(int64_t{f.samples} / 8 * bitrate / rate + padding);
    }
    return f.length >= 4;
}

bool same_stream(const MpegFrame& a, const MpegFrame& b) {
    return a.version == b.version && a.layer == b.layer && a.sample_rate == b.sample_rate;
}

// A frame of the same stream at `pos`, followed by another one (or the end).
bool frame_pair_at(StreamReader& r, int64_t pos, const MpegFrame& first, MpegFrame& f) {
    if (!r.ensure(pos, 4) || !parse_mpeg_header(r.at(pos), f) || !same_stream(f, first)) return false;
    const int64_t next = pos + f.length;
    if (next + 4 > r.end()) return next <= r.end();
    MpegFrame g;
    return r.ensure(next, 4) && parse_mpeg_header(r.at(next), g) && same_stream(g, first);
}

// What may follow the last audio frame of a file: ID3v1, APE, Lyrics3 or another ID3v2 tag.
bool trailing_tag_at(StreamReader& r, int64_t pos) {
    return r.matches(pos, "TAG") || r.matches(pos, "APETAGEX") || r.matches(pos, "LYRICS") || r.matches(pos, "ID3");
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct AdtsFrame {
    int rate = 0;
    int length = 0;
    int samples = 0;
};

bool parse_adts_header(const unsigned char* h, AdtsFrame& f) {
    static constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};
    if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
    const int rate_index = (h[2] >> 2) & 0xF;
    const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
    const int header = (h[1] & 1) ? 7 : 9;
    if (rate_index >= static_cast<int>(kRates.size()) || length < header) return false;
    f.rate = kRates[static_cast<size_t>(rate_index)];
    f.length = length;
    f.samples = 1024 * ((h[6] & 3) + 1);
    return true;
}

}  // namespace

Duration samples_duration(uint64_t samples, uint64_t rate) noexcept {
    // Whole seconds and the remainder apart: samples × 10⁹ would overflow
    // 64 bits from about 116 hours at 44.1 kHz on.
    const uint64_t secs = samples / rate;
    const uint64_t rest = samples % rate;  // below rate, so rest × 10⁹ fits
    return Duration{secs, static_cast<uint32_t>(rest * Duration::kNanosPerSec / rate)};
}

Duration mpeg_length_by_frames(TagLib::IOStream& stream, int64_t first_frame, int64_t end) {
    StreamReader r(stream, end);
    end = r.end();
    MpegFrame first;
    if (!r.ensure(first_frame, 4) || !parse_mpeg_header(r.at(first_frame), first)) return {};
    uint64_t samples = 0;
    int64_t pos = first_frame;
    MpegFrame f;
    while (pos + 4 <= end) {
        if (r.ensure(pos, 4) && parse_mpeg_header(r.at(pos), f) && same_stream(f, first)) {
            if (pos + f.length > end) break;  // a cut-off last frame does not play
            samples += static_cast<uint64_t>(f.samples);
            pos += f.length;
            continue;
        }
        // Damaged bytes: look for the next two consecutive frames of this stream.
        const int64_t give_up = pos + kMaxResyncGap;
        int64_t p = pos + 1;
        while (p + 4 <= end && p < give_up && !frame_pair_at(r, p, first, f)) ++p;
        if (p >= give_up) break;
        pos = p;
    }
    return samples_duration(samples, static_cast<uint64_t>(first.sample_rate));
}

std::optional<Duration> mpeg_header_length(TagLib::IOStream& stream, int64_t first_frame) {
    StreamReader r(stream);
    MpegFrame f;
    if (!r.ensure(first_frame, 4) || !parse_mpeg_header(r.at(first_frame), f)) return std::nullopt;
    const auto rate = static_cast<uint64_t>(f.sample_rate);
    const auto per_frame = static_cast<uint64_t>(f.samples);

    // Xing/Info: right after a layer III frame's side information.
    if (f.layer == 3) {
        const bool mono = (r.at(first_frame)[3] >> 6) == 3;
        const int side_info = f.version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        const int64_t x = first_frame + 4 + side_info;
        if (r.matches(x, "Xing") || r.matches(x, "Info")) {
            if (!r.ensure(x, 12)) return std::nullopt;
            const uint32_t flags = be32(r.at(x + 4));
            const uint64_t frames = be32(r.at(x + 8));
            if (!(flags & 1) || frames == 0) return std::nullopt;  // no frame count
            const uint64_t total = frames * per_frame;  // the header frame itself carries no audio
            // The extension: a 9-byte encoder name, then at byte 21 the delay
            // and padding as two 12-bit numbers.
            const int64_t ext = x + 12 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
            if (r.ensure(ext, 24)) {
                const unsigned char* e = r.at(ext);
                const std::string_view encoder(reinterpret_cast<const char*>(e), 4);
                if (encoder == "LAME" || encoder == "Lavf" || encoder == "Lavc" || encoder == "GOGO") {
                    const uint64_t delay = (uint64_t{e[21]} << 4) | (e[22] >> 4);
                    const uint64_t padding = (static_cast<uint64_t>(e[22] & 0x0F) << 8) | e[23];
                    if (delay + padding < total) return samples_duration(total - delay - padding, rate);
                }
            }
            return samples_duration(total, rate);
        }
    }
    // VBRI (Fraunhofer's encoder): 32 bytes after the frame header.
    const int64_t v = first_frame + 4 + 32;
    if (r.matches(v, "VBRI") && r.ensure(v, 18)) {
        const uint64_t frames = be32(r.at(v + 14));
        if (frames > 0) return samples_duration(frames * per_frame, rate);
    }
    return std::nullopt;
}

bool mpeg_run_at(StreamReader& r, int64_t pos) {
    MpegFrame first;
    if (!r.ensure(pos, 4) || !parse_mpeg_header(r.at(pos), first)) return false;
    int frames = 0;
    for (int64_t p = pos; frames < kMpegRunFrames; ++frames) {
        MpegFrame f;
        if (!r.ensure(p, 4)) return frames >= 1;  // the data ends here
        if (!parse_mpeg_header(r.at(p), f) || !same_stream(f, first)) return frames >= 2 && trailing_tag_at(r, p);
        if (p + f.length >= r.end()) return true;  // the last frame, possibly cut off
        p += f.length;
    }
    return true;
}

AdtsStream adts_length_by_frames(TagLib::IOStream& stream, int64_t start, int64_t end) {
    StreamReader r(stream, end);
    end = r.end();
    AdtsStream out;
    int rate = 0;
    uint64_t samples = 0;
    int64_t pos = start;
    AdtsFrame f;
    while (r.ensure(pos, 7) && parse_adts_header(r.at(pos), f)) {
        if (rate == 0) rate = f.rate;
        if (pos + f.length > end) break;  // a cut-off last frame does not play
        samples += static_cast<uint64_t>(f.samples);
        pos += f.length;
    }
    out.valid = rate != 0;
    if (out.valid) out.length = samples_duration(samples, static_cast<uint64_t>(rate));
    return out;
}

bool adts_run_at(StreamReader& r, int64_t pos) {
    int frames = 0;
    for (int64_t p = pos; frames < kAdtsRunFrames; ++frames) {
        AdtsFrame f;
        if (!r.ensure(p, 7)) return frames >= 1;
        if (!parse_adts_header(r.at(p), f)) return frames >= 2 && trailing_tag_at(r, p);
        if (p + f.length >= r.end()) return true;
        p += f.length;
    }
    return true;
}

}  // namespace tolvaren
