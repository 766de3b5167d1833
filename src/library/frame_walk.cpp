#include "library/frame_walk.h"

#include <taglib/tbytevector.h>
#include <taglib/tfile.h>

#include <array>
#include <string_view>

namespace tolvaren {

namespace {

// Reads a file forwards in large blocks so that walking thousands of frame
// headers costs a few reads, not a seek and a read per frame.
class BlockReader {
public:
    BlockReader(TagLib::File& file, int64_t end) : file_(file), end_(end) {}

    // Makes bytes [pos, pos + n) available; false when they run past `end`.
    bool ensure(int64_t pos, int64_t n) {
        if (pos < 0 || pos + n > end_) return false;
        if (pos >= base_ && pos + n <= base_ + static_cast<int64_t>(block_.size())) return true;
        const int64_t want = std::min<int64_t>(kBlock, end_ - pos);
        file_.seek(static_cast<long>(pos));
        block_ = file_.readBlock(static_cast<unsigned long>(want));
        base_ = pos;
        return static_cast<int64_t>(block_.size()) >= n;
    }
    // Valid after a successful ensure() covering `pos`.
    const unsigned char* at(int64_t pos) const {
        return reinterpret_cast<const unsigned char*>(block_.data()) + (pos - base_);
    }
    int64_t end() const { return end_; }

private:
    static constexpr int64_t kBlock = 64 * 1024;
    TagLib::File& file_;
    int64_t end_;
    int64_t base_ = 0;
    TagLib::ByteVector block_;
};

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
bool frame_pair_at(BlockReader& r, int64_t pos, const MpegFrame& first, MpegFrame& f) {
    if (!r.ensure(pos, 4) || !parse_mpeg_header(r.at(pos), f) || !same_stream(f, first)) return false;
    const int64_t next = pos + f.length;
    if (next + 4 > r.end()) return next <= r.end();
    MpegFrame g;
    return r.ensure(next, 4) && parse_mpeg_header(r.at(next), g) && same_stream(g, first);
}

}  // namespace

Duration mpeg_length_by_frames(TagLib::File& file, int64_t first_frame, int64_t end) {
    BlockReader r(file, end);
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
        int64_t p = pos + 1;
        while (p + 4 <= end && !frame_pair_at(r, p, first, f)) ++p;
        pos = p;
    }
    return Duration::from_nanos(samples * Duration::kNanosPerSec / static_cast<uint64_t>(first.sample_rate));
}

std::optional<Duration> mpeg_gapless_length(TagLib::File& file, int64_t first_frame) {
    BlockReader r(file, file.length());
    MpegFrame f;
    if (!r.ensure(first_frame, 4) || !parse_mpeg_header(r.at(first_frame), f) || f.layer != 3) return std::nullopt;
    const bool mono = (r.at(first_frame)[3] >> 6) == 3;
    const int side_info = f.version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    int64_t pos = first_frame + 4 + side_info;
    if (!r.ensure(pos, 120 + 24)) return std::nullopt;
    const unsigned char* x = r.at(pos);
    const std::string_view id(reinterpret_cast<const char*>(x), 4);
    if (id != "Xing" && id != "Info") return std::nullopt;
    auto be32 = [](const unsigned char* p) {
        return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    };
    const uint32_t flags = be32(x + 4);
    if (!(flags & 1)) return std::nullopt;  // no frame count
    const uint64_t frames = be32(x + 8);
    size_t off = 12 + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
    // The extension: a 9-byte encoder name, then at byte 21 the delay and
    // padding as two 12-bit numbers.
    const unsigned char* ext = x + off;
    const std::string_view encoder(reinterpret_cast<const char*>(ext), 4);
    if (encoder != "LAME" && encoder != "Lavf" && encoder != "Lavc" && encoder != "GOGO") return std::nullopt;
    const uint64_t delay = (uint64_t{ext[21]} << 4) | (ext[22] >> 4);
    const uint64_t padding = (static_cast<uint64_t>(ext[22] & 0x0F) << 8) | ext[23];
    // The header frame itself carries no audio.
    const uint64_t total = frames * static_cast<uint64_t>(f.samples);
    if (frames == 0 || delay + padding >= total) return std::nullopt;
    return Duration::from_nanos((total - delay - padding) * Duration::kNanosPerSec /
                                static_cast<uint64_t>(f.sample_rate));
}

AdtsStream adts_length_by_frames(TagLib::File& file, int64_t start, int64_t end) {
    static constexpr std::array<int, 13> kRates = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                                  22050, 16000, 12000, 11025, 8000,  7350};
    BlockReader r(file, end);
    AdtsStream out;
    int rate = 0;
    uint64_t samples = 0;
    int64_t pos = start;
    while (r.ensure(pos, 7)) {
        const unsigned char* h = r.at(pos);
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
        const int rate_index = (h[2] >> 2) & 0xF;
        const int length = ((h[3] & 3) << 11) | (h[4] << 3) | (h[5] >> 5);
        const int header = (h[1] & 1) ? 7 : 9;
        if (rate_index >= static_cast<int>(kRates.size()) || length < header) break;
        if (rate == 0) rate = kRates[static_cast<size_t>(rate_index)];
        if (pos + length > end) break;  // a cut-off last frame does not play
        samples += 1024u * static_cast<uint64_t>((h[6] & 3) + 1);
        pos += length;
    }
    out.valid = rate != 0;
    if (out.valid) out.length = Duration::from_nanos(samples * Duration::kNanosPerSec / static_cast<uint64_t>(rate));
    return out;
}

}  // namespace tolvaren
