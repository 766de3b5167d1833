#include "tags/preparse.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "tags/frame_walk.h"
#include "tags/stream_reader.h"

namespace tolvaren {

namespace {

using Bytes = std::vector<unsigned char>;
using View = std::span<const unsigned char>;
using Check = std::expected<void, std::string>;

// More than any real file has, far less than what makes TagLib slow or large.
constexpr uint64_t kMaxId3Frames = 20'000;         // frames in one ID3v2 tag, embedded ones included
constexpr uint64_t kMaxInflatedBytes = 64 << 20;   // compressed ID3v2 frames, inflated, per tag
constexpr int kMaxDuplicateTags = 64;              // ID3v2 tags right after the first one
constexpr uint64_t kMaxAtoms = 100'000;            // MP4 atoms TagLib keeps
constexpr uint64_t kMaxChunks = 4096;              // RIFF chunks
constexpr uint64_t kMaxFlacBlocks = 4096;          // FLAC metadata blocks
constexpr uint64_t kMaxMetadataBytes = 128 << 20;  // FLAC blocks, RIFF chunks TagLib reads whole
constexpr uint32_t kMaxApeItems = 10'000;
constexpr uint64_t kMaxOggPages = 50'000;             // pages before the comment header ends

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

// ---------------------------------------------------------------- byte helpers
// These mirror TagLib's ByteVector conversions exactly, clipping included: a
// walk that read a field differently from TagLib could be steered to see a
// shallow file where TagLib sees a deep one.

View tail(View v, uint64_t off) { return v.subspan(static_cast<size_t>(std::min<uint64_t>(off, v.size()))); }

View mid(View v, uint64_t off, uint64_t len) {
    View t = tail(v, off);
    return t.first(static_cast<size_t>(std::min<uint64_t>(len, t.size())));
}

// ByteVector::toUInt(offset, length, big-endian): fewer bytes where the data ends.
uint32_t be_uint(View v, uint64_t off, uint64_t len) {
    const View m = mid(v, off, len);
    uint32_t sum = 0;
    for (unsigned char c : m) sum = (sum << 8) | c;
    return sum;
}

uint32_t le_uint32(const unsigned char* p) {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

// ID3v2's synch-safe integer, read as TagLib does: when a byte has its top bit
// set, the bytes are taken as a plain big-endian number instead.
uint32_t synch_uint(View d) {
    const int last = d.size() > 4 ? 3 : static_cast<int>(d.size()) - 1;
    uint32_t sum = 0;
    for (int i = 0; i <= last; ++i) {
        if (d[static_cast<size_t>(i)] & 0x80) {
            std::array<unsigned char, 4> padded{};
            std::copy_n(d.begin(), std::min<size_t>(d.size(), 4), padded.begin());
            return be_uint(padded, 0, 4);
        }
        sum |= static_cast<uint32_t>(d[static_cast<size_t>(i)] & 0x7f) << ((last - i) * 7);
    }
    return sum;
}

bool id_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_frame_id(View d, uint64_t off) {
    const View id = mid(d, off, 4);
    return id.size() == 4 && std::all_of(id.begin(), id.end(), id_char);
}

// Undoes ID3v2 unsynchronisation (0xFF 0x00 → 0xFF).
Bytes synch_decode(View d) {
    Bytes out;
    out.reserve(d.size());
    for (size_t i = 0; i < d.size(); ++i) {
        out.push_back(d[i]);
        if (d[i] == 0xFF && i + 1 < d.size() && d[i + 1] == 0x00) ++i;
    }
    return out;
}

// ByteVector::find('\0', from): the index, or none.
std::optional<uint64_t> find_zero(View d, uint64_t from) {
    if (from + 1 > d.size()) return std::nullopt;
    const auto it = std::find(d.begin() + static_cast<ptrdiff_t>(from), d.end(), 0);
    if (it == d.end()) return std::nullopt;
    return static_cast<uint64_t>(it - d.begin());
}

// ---------------------------------------------------------------------- ID3v2

// Walks one ID3v2 tag as TagLib's ID3v2::Tag, FrameFactory, ChapterFrame and
// TableOfContentsFrame parse it, with an explicit stack in place of their
// recursion.
class Id3Walker {
public:
    Id3Walker(unsigned version, bool tag_unsync) : version_(version), tag_unsync_(tag_unsync) {}

    // The frames of a tag body (after the extended header), as Tag::parse reads them.
    Check walk(View body, uint32_t start, uint32_t limit) {
        loops_.push_back(Loop{{}, body, start, limit, version_ < 3 ? 6u : 10u, true});
        while (!loops_.empty()) {
            if (!error_.empty()) return fail(error_);
            Loop& loop = loops_.back();
            // The loop conditions use TagLib's unsigned arithmetic, wrap-around included.
            if (!(loop.pos < loop.limit) || (loop.top && (loop.pos >= loop.data.size() || loop.data[loop.pos] == 0))) {
                loops_.pop_back();
                continue;
            }
            const View frame = tail(loop.data, loop.pos);
            const auto size = make_frame(frame);
            if (!size) {
                loops_.pop_back();  // the factory gave no frame: this level stops reading
                continue;
            }
            // make_frame may have pushed a nested loop; `loop` may have moved.
            Loop& same = loops_[loops_.size() - 1 - (nested_ ? 1 : 0)];
            same.pos += *size + same.step;
            nested_ = false;
        }
        if (!error_.empty()) return fail(error_);
        return {};
    }

private:
    struct Loop {
        Bytes owned;       // the bytes `data` views, when this level made its own
        View data;
        uint32_t pos = 0;  // in `data`
        uint32_t limit = 0;
        uint32_t step = 0;  // added to a frame's size to reach the next one
        bool top = false;  // the tag's own frame list, which ends at padding
    };

    uint32_t header_size() const { return version_ < 3 ? 6 : 10; }

    // Mirrors FrameFactory::createFrame on the bytes from a frame's start to
    // the end of the enclosing data: the frame's size, or none when TagLib
    // makes no frame. A chapter frame's embedded frames are queued as a new
    // loop on the stack.
    std::optional<uint32_t> make_frame(View d) {
        const uint32_t hs = header_size();
        uint32_t size = 0;
        bool compressed = false, encrypted = false, unsync = false, length_indicator = false;
        if (version_ <= 2) {
            if (d.size() < 6) return std::nullopt;
            size = be_uint(d, 3, 3);
        } else if (version_ == 3) {
            if (d.size() < 10) return std::nullopt;
            size = be_uint(d, 4, 4);
            compressed = d[9] & 0x80;
            encrypted = d[9] & 0x40;
        } else {
            if (d.size() < 10) return std::nullopt;
            size = synch_uint(mid(d, 4, 4));
            // iTunes writes v2.4 frame sizes as plain integers; TagLib checks which reading finds a next frame.
            if (size > 127 && !valid_frame_id(d, uint32_t{size + 10})) {
                const uint32_t plain = be_uint(d, 4, 4);
                if (valid_frame_id(d, uint32_t{plain + 10})) size = plain;
            }
            compressed = d[9] & 0x08;
            encrypted = d[9] & 0x04;
            unsync = d[9] & 0x02;
            length_indicator = d[9] & 0x01;
        }
        if (size <= (length_indicator ? 4u : 0u) || size > d.size()) return std::nullopt;
        View id = d.first(version_ < 3 ? 3 : 4);
        if (version_ == 3 && id[3] == 0) id = id.first(3);  // iTunes stores v2.2 frames in v2.3 tags
        if (!std::all_of(id.begin(), id.end(), id_char)) return std::nullopt;
        if (++frames_ > kMaxId3Frames) {
            error_ = "too many ID3v2 frames";
            return std::nullopt;
        }
        if (encrypted) return size;  // kept as an unknown frame, never inflated or parsed
        const std::string_view name(reinterpret_cast<const char*>(id.data()), id.size());
        const bool chapter = name == "CHAP" || name == "CTOC";
        if (!chapter && !compressed) return size;

        // The bytes the frame's fields are read from (Frame::fieldData).
        Bytes frame_bytes;
        View data = d;
        if (version_ > 3 && (tag_unsync_ || unsync)) {
            frame_bytes.assign(d.begin(), d.begin() + hs);
            const Bytes decoded = synch_decode(mid(d, hs, size));
            frame_bytes.insert(frame_bytes.end(), decoded.begin(), decoded.end());
            data = frame_bytes;
        }
        uint64_t offset = hs;
        uint64_t length = size;
        if (compressed || length_indicator) {
            length = synch_uint(mid(data, hs, 4));
            offset += 4;
        }
        Bytes fields_owned;
        View fields;
        if (compressed) {
            if (data.size() > offset) {
                auto inflated = inflate_bounded(tail(data, offset), chapter);
                if (!inflated) return std::nullopt;
                fields_owned = std::move(*inflated);
            }
            fields = fields_owned;
        } else if (!frame_bytes.empty()) {
            const View part = mid(data, offset, length);
            fields_owned.assign(part.begin(), part.end());
            fields = fields_owned;
        } else {
            fields = mid(data, offset, length);
        }
        if (chapter) queue_embedded(name == "CHAP", std::move(fields_owned), fields);
        return size;
    }

    // ChapterFrame::parseFields / TableOfContentsFrame::parseFields up to
    // their loops over embedded frames, which become a new level.
    void queue_embedded(bool chap, Bytes owned, View f) {
        // Chapter frames step over embedded frames with the fixed 10-byte
        // header size (Frame::Header::size()), whatever the tag's version.
        constexpr uint32_t hs = 10;
        uint32_t size = static_cast<uint32_t>(f.size());
        uint64_t pos = 0;
        if (chap) {
            if (size < 18) return;
            if (const auto end = find_zero(f, 0)) pos = *end + 1;
            pos += 16;
        } else {
            if (size < 6) return;
            if (const auto end = find_zero(f, 0)) pos = *end + 1;
            ++pos;  // flags
            const unsigned entries = pos < f.size() ? f[pos] : 0;
            ++pos;
            for (unsigned i = 0; i < entries; ++i)
                if (const auto end = find_zero(f, pos)) pos = *end + 1;
        }
        size -= static_cast<uint32_t>(pos);
        if (size < hs) return;
        if (static_cast<int>(loops_.size()) > kMaxChapterNesting) {
            error_ = "chapter frames nested too deep";
            return;
        }
        // Views of the parent's own bytes stay valid: a moved vector keeps its buffer.
        Loop child{std::move(owned), {}, 0, size - hs, hs, false};
        child.data = child.owned.empty() ? tail(f, pos) : tail(View(child.owned), pos);
        loops_.push_back(std::move(child));
        nested_ = true;
    }

    // zlib::decompress as TagLib runs it, counting the output against the
    // tag's budget; the bytes are kept only when `keep`. None (with an error)
    // when the budget runs out; an empty result where TagLib gets none.
    std::optional<Bytes> inflate_bounded(View in, bool keep) {
        z_stream z{};
        if (inflateInit(&z) != Z_OK) return Bytes();
        z.next_in = const_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
        Bytes out;
        std::array<unsigned char, 16 * 1024> chunk;
        for (;;) {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            const int r = inflate(&z, Z_NO_FLUSH);
            if (r == Z_STREAM_ERROR || r == Z_NEED_DICT || r == Z_DATA_ERROR || r == Z_MEM_ERROR) {
                inflateEnd(&z);
                return Bytes();
            }
            const size_t produced = chunk.size() - z.avail_out;
            inflated_ += produced;
            if (inflated_ > kMaxInflatedBytes) {
                inflateEnd(&z);
                error_ = "compressed ID3v2 frames inflate too far";
                return std::nullopt;
            }
            if (keep) out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(produced));
            if (z.avail_out != 0) break;
        }
        inflateEnd(&z);
        return out;
    }

    unsigned version_;
    bool tag_unsync_;
    std::vector<Loop> loops_;
    bool nested_ = false;
    uint64_t frames_ = 0;
    uint64_t inflated_ = 0;
    std::string error_;
};

// Checks the ID3v2 tag TagLib will read at `offset` (ID3v2::Tag::read and
// parse) and returns where TagLib takes it to end, duplicate tags right after
// it included.
std::expected<int64_t, std::string> check_id3v2(StreamReader& r, int64_t offset) {
    const Bytes header = r.read(offset, 10);
    unsigned version = 4;
    bool unsync = false, extended = false, footer = false;
    uint32_t tag_size = 0;
    auto sane_size = [](const Bytes& h) {
        return std::all_of(h.begin() + 6, h.begin() + 10, [](unsigned char c) { return c < 128; });
    };
    if (header.size() == 10 && sane_size(header)) {
        version = header[3];
        unsync = header[5] & 0x80;
        extended = header[5] & 0x40;
        footer = header[5] & 0x10;
        tag_size = synch_uint(View(header).subspan(6, 4));
    }
    const int64_t complete = int64_t{tag_size} + 10 + (footer ? 10 : 0);

    if (tag_size != 0) {
        Bytes body = r.read(offset + 10, tag_size);
        if (unsync && version <= 3) body = synch_decode(body);
        const View data(body);
        uint32_t pos = 0;
        auto length = static_cast<uint32_t>(data.size());
        if (extended) {
            const uint32_t ext = synch_uint(mid(data, 0, 4));
            if (ext <= data.size()) {
                pos += ext;
                length -= ext;
            }
        }
        if (footer && length >= 10) length -= 10;
        const uint32_t header_size = version < 3 ? 6 : 10;
        Id3Walker walker(version, unsync);
        if (auto ok = walker.walk(data, pos, length - header_size); !ok) return std::unexpected(ok.error());
    }

    // TagLib counts ID3v2 tags that follow right after as part of this one.
    int64_t extra = 0;
    for (int duplicates = 0;; ++duplicates) {
        const Bytes next = r.read(offset + complete + extra, 10);
        if (next.size() < 10 || next[0] != 'I' || next[1] != 'D' || next[2] != '3') break;
        if (duplicates >= kMaxDuplicateTags) return fail("too many ID3v2 tags in a row");
        const bool next_footer = sane_size(next) && (next[5] & 0x10);
        const uint32_t next_size = sane_size(next) ? synch_uint(View(next).subspan(6, 4)) : 0;
        extra += int64_t{next_size} + 10 + (next_footer ? 10 : 0);
    }
    return offset + complete + extra;
}

// ----------------------------------------------------------------------- MPEG

// A frame header TagLib's MPEG::Header accepts with its length check: valid
// fields and a header of the same stream where its length says the next
// frame starts.
bool taglib_frame_at(StreamReader& r, int64_t pos) {
    if (!r.ensure(pos, 4)) return false;
    const unsigned char* h = r.at(pos);
    if (h[0] != 0xFF || h[1] == 0xFF || (h[1] & 0xE0) != 0xE0) return false;
    const int version_bits = (h[1] >> 3) & 3;
    const int layer_bits = (h[1] >> 1) & 3;
    if (version_bits == 1 || layer_bits == 0) return false;
    const int version = version_bits == 3 ? 0 : (version_bits == 2 ? 1 : 2);  // MPEG-1, 2, 2.5
    const int layer = 4 - layer_bits;
    static constexpr int kBitrates[2][3][16] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
    static constexpr int kRates[3][4] = {{44100, 48000, 32000, 0}, {22050, 24000, 16000, 0}, {11025, 12000, 8000, 0}};
    static constexpr int kSamples[3][2] = {{384, 384}, {1152, 1152}, {1152, 576}};
    static constexpr int kPadding[3] = {4, 1, 1};
    const int v = version == 0 ? 0 : 1;
    const int bitrate = kBitrates[v][layer - 1][h[2] >> 4];
    const int rate = kRates[version][(h[2] >> 2) & 3];
    if (bitrate == 0 || rate == 0) return false;
    int length = kSamples[layer - 1][v] * bitrate * 125 / rate;
    if (h[2] & 0x02) length += kPadding[layer - 1];
    constexpr uint32_t kMask = 0xfffe0c00;
    const uint32_t here = ((uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3]) & kMask;
    if (!r.ensure(pos + length, 4)) return false;
    const unsigned char* n = r.at(pos + length);
    const uint32_t next = ((uint32_t{n[0]} << 24) | (uint32_t{n[1]} << 16) | (uint32_t{n[2]} << 8) | n[3]) & kMask;
    return here == next;
}

// The first position in [from, from + window) where TagLib's frame search stops.
std::optional<int64_t> first_taglib_frame(StreamReader& r, int64_t from) {
    const int64_t stop = std::min(r.end(), from + kAudioSearchWindow);
    for (int64_t p = from; p < stop; ++p)
        if (r.ensure(p, 1) && *r.at(p) == 0xFF && taglib_frame_at(r, p)) return p;
    return std::nullopt;
}

Check check_ape(StreamReader& r) {
    // TagLib looks for an APE footer before an ID3v1 tag (Utils::findID3v1:
    // "TAG" 128 bytes from the end, unless that is part of an APE footer), or
    // at the very end.
    if (r.end() < 131 + 32) return {};  // too small for a footer and items enough to matter
    const Bytes end = r.read(r.end() - 131 - 32, 131 + 32);
    const View last(end);
    const View id3v1 = last.subspan(32, 8);  // 131 bytes from the end
    const bool has_id3v1 = std::equal(id3v1.begin() + 3, id3v1.begin() + 6, "TAG") &&
                           !std::equal(id3v1.begin(), id3v1.end(), "APETAGEX");
    const View footer = has_id3v1 ? last.subspan(3, 32) : last.subspan(131, 32);
    if (!std::equal(footer.begin(), footer.begin() + 8, "APETAGEX")) return {};
    if (le_uint32(footer.data() + 16) > kMaxApeItems) return fail("too many APE items");
    return {};
}

Check check_mpeg(StreamReader& r) {
    // TagLib reads an ID3v2 tag at the start, or the first one before the
    // first frame header it accepts, wherever that is.
    int64_t audio_from = 0;
    std::optional<int64_t> tag;
    if (r.matches(0, "ID3")) {
        tag = 0;
    } else {
        const int64_t stop = std::min(r.end(), kAudioSearchWindow);
        int64_t p = 0;
        for (; p < stop; ++p) {
            if (!r.ensure(p, 1)) break;
            const unsigned char c = *r.at(p);
            if (c == 0xFF && taglib_frame_at(r, p)) break;
            if (c == 'I' && r.matches(p, "ID3")) {
                tag = p;
                break;
            }
        }
        if (p >= stop) return fail("no MPEG audio near the start");
        audio_from = p;
    }
    if (tag) {
        auto end = check_id3v2(r, *tag);
        if (!end) return std::unexpected(end.error());
        audio_from = *end;
    }
    // Where TagLib's search for the first frame stops, and a run of frames
    // there or soon after.
    const auto first = first_taglib_frame(r, audio_from);
    if (!first) return fail("no MPEG audio after the tag");
    const int64_t stop = std::min(r.end(), *first + kAudioSearchWindow);
    bool run = false;
    for (int64_t p = *first; p < stop && !run; ++p) run = r.ensure(p, 1) && *r.at(p) == 0xFF && mpeg_run_at(r, p);
    if (!run) return fail("no run of MPEG frames");
    return check_ape(r);
}

// ------------------------------------------------------------------------ AAC

Check check_aac(StreamReader& r) {
    int64_t audio = 0;
    if (r.matches(0, "ID3")) {
        auto end = check_id3v2(r, 0);
        if (!end) return std::unexpected(end.error());
        audio = *end;
    }
    if (!adts_run_at(r, audio)) return fail("no ADTS frames after the tag");
    return {};
}

// ----------------------------------------------------------------------- FLAC

Check check_flac(StreamReader& r) {
    int64_t from = 0;
    if (r.matches(0, "ID3")) {
        auto end = check_id3v2(r, 0);
        if (!end) return std::unexpected(end.error());
        from = *end;
    }
    // TagLib searches the whole file for the marker; it belongs right after the tag.
    std::optional<int64_t> marker;
    const int64_t stop = std::min(r.end(), from + kAudioSearchWindow);
    for (int64_t p = from; p < stop && !marker; ++p)
        if (r.ensure(p, 1) && *r.at(p) == 'f' && r.matches(p, "fLaC")) marker = p;
    if (!marker) return fail("no FLAC stream marker");

    // The metadata blocks, as FLAC::File::scan reads them: every block whole.
    int64_t pos = *marker + 4;
    uint64_t bytes = 0;
    for (uint64_t blocks = 0;; ++blocks) {
        if (blocks >= kMaxFlacBlocks) return fail("too many FLAC metadata blocks");
        if (!r.ensure(pos, 4)) return fail("FLAC metadata cut short");
        const unsigned char* h = r.at(pos);
        const int type = h[0] & 0x7F;
        const bool last = h[0] & 0x80;
        const uint32_t length = (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        if (blocks == 0 && type != 0) return fail("FLAC stream without stream info");
        if (length == 0 && type != 1 && type != 3) return fail("empty FLAC metadata block");
        if (pos + 4 + length > r.end()) return fail("FLAC metadata cut short");
        bytes += length;
        if (bytes > kMaxMetadataBytes) return fail("FLAC metadata too large");
        pos += 4 + length;
        if (last) break;
    }
    return {};
}

// ------------------------------------------------------------------------ Ogg

Check check_ogg(StreamReader& r) {
    // TagLib searches the whole file for the first page; it belongs at the start.
    if (!r.matches(0, "OggS") || !r.ensure(0, 27) || r.at(0)[4] != 0) return fail("no Ogg page at the start");
    // The pages up to the end of the comment header (packet 1), which TagLib
    // reads and keeps one by one: a packet that never ends would have it keep
    // every page of the file.
    int64_t pos = 0;
    uint64_t next_packet = 0;
    for (uint64_t pages = 0; next_packet <= 1; ++pages) {
        if (pages >= kMaxOggPages) return fail("too many Ogg pages before the comment header ends");
        if (!r.matches(pos, "OggS") || !r.ensure(pos, 27)) break;  // TagLib stops here too
        const int segments = r.at(pos)[26];
        const bool last_page = r.at(pos)[5] & 4;
        if (segments < 1 || !r.ensure(pos + 27, segments)) break;
        const unsigned char* lacing = r.at(pos + 27);
        int64_t data = 0;
        uint64_t packets = 0;
        for (int i = 0; i < segments; ++i) {
            data += lacing[i];
            if (lacing[i] < 255) ++packets;
        }
        next_packet += packets;  // an unfinished packet goes on in the next page
        pos += 27 + segments + data;
        if (last_page) break;
    }
    // TagLib's length needs the last page, which it searches for backwards
    // from the end: a stream ends with a page, not with a long stretch of
    // something else (the empty tail of a download still running).
    const int64_t from = std::max<int64_t>(0, r.end() - kAudioSearchWindow);
    constexpr int64_t kStep = 16 * 1024;
    for (int64_t stop = r.end(); stop > from; stop -= kStep) {
        const int64_t start = std::max(from, stop - kStep - 3);  // a marker may straddle two steps
        const Bytes bytes = r.read(start, stop - start);
        if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()).find("OggS") !=
            std::string_view::npos)
            return {};
    }
    return fail("no Ogg page near the end");
}

// ------------------------------------------------------------------------ WAV

bool chunk_name(const unsigned char* p) {
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 32 && c <= 127; });
}

Check check_wav(StreamReader& r) {
    if (!r.matches(0, "RIFF") || !r.matches(8, "WAVE")) return fail("no RIFF WAVE header");
    // The chunk list, as RIFF::File::read builds it.
    std::optional<int64_t> id3;
    uint64_t bytes = 0;
    int64_t offset = 12;
    for (uint64_t chunks = 0; offset + 8 <= r.end(); ++chunks) {
        if (chunks >= kMaxChunks) return fail("too many RIFF chunks");
        if (!r.ensure(offset, 8) || !chunk_name(r.at(offset))) break;
        const std::string_view name(reinterpret_cast<const char*>(r.at(offset)), 4);
        const uint32_t size = le_uint32(r.at(offset + 4));
        if (offset + 8 + int64_t{size} > r.end()) break;
        if ((name == "ID3 " || name == "id3 ") && !id3) id3 = offset + 8;
        // Chunks TagLib reads whole: tags and the format's own.
        if (name == "LIST" || name == "fmt " || name == "fact") bytes += size;
        if (bytes > kMaxMetadataBytes) return fail("RIFF metadata too large");
        offset += 8 + int64_t{size};
        if (offset & 1) {
            // A pad byte: zero, or anything followed by a valid chunk name.
            const bool zero = r.ensure(offset, 1) && *r.at(offset) == 0;
            const bool named = !zero && r.ensure(offset + 1, 4) && chunk_name(r.at(offset + 1));
            if (zero || named) ++offset;
        }
    }
    if (id3) {
        if (auto end = check_id3v2(r, *id3); !end) return std::unexpected(end.error());
    }
    return {};
}

// ------------------------------------------------------------------------ MP4

bool container_atom(std::string_view name) {
    static constexpr std::array<std::string_view, 11> kContainers = {
        "moov", "udta", "mdia", "meta", "ilst", "stbl", "minf", "moof", "traf", "trak", "stsd"};
    return std::find(kContainers.begin(), kContainers.end(), name) != kContainers.end();
}

// The atom tree as MP4::Atoms and MP4::Atom build it, with a stack of the
// open containers' ends in place of TagLib's recursion.
Check check_mp4(StreamReader& r) {
    const int64_t end = r.end();
    if (!r.ensure(0, 8)) return fail("no MP4 atom at the start");
    {
        const unsigned char* h = r.at(0);
        const bool printable = std::all_of(h + 4, h + 8, [](unsigned char c) { return c >= 32 && c < 127; });
        const uint32_t size = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
        if (!printable || size == 0 || (size > 1 && size < 8)) return fail("no MP4 atom at the start");
    }
    std::vector<int64_t> open;  // ends of the containers being read
    bool moov = false;
    int64_t pos = 0;
    for (uint64_t atoms = 0;;) {
        if (open.empty() ? pos + 8 > end : pos >= open.back()) {
            if (open.empty()) break;
            open.pop_back();
            continue;
        }
        if (++atoms > kMaxAtoms) return fail("too many MP4 atoms");
        // TagLib marks a file with any unreadable atom invalid.
        if (!r.ensure(pos, 8)) return fail("MP4 atom cut short");
        const unsigned char* h = r.at(pos);
        int64_t length = (int64_t{h[0]} << 24) | (int64_t{h[1]} << 16) | (int64_t{h[2]} << 8) | h[3];
        const std::string name(reinterpret_cast<const char*>(h + 4), 4);
        int64_t body = pos + 8;
        if (length == 0) {
            length = end - pos;  // the last atom, to the end of the file
        } else if (length == 1) {
            const Bytes wide = r.read(body, 8);  // a 64-bit length
            body += static_cast<int64_t>(wide.size());
            uint64_t v = 0;
            for (unsigned char c : wide) v = (v << 8) | c;
            length = static_cast<int64_t>(v);
        }
        if (length < 8 || length > INT64_MAX - pos) return fail("bad MP4 atom size");
        if (!container_atom(name)) {
            pos += length;
            continue;
        }
        if (open.empty() && name == "moov") moov = true;
        if (name == "meta") {
            // A full atom (version and flags first) unless a known child follows at once.
            const Bytes next = r.read(body, 8);
            const std::string child = next.size() == 8 ? std::string(next.begin() + 4, next.end()) : std::string();
            const bool full = child != "hdlr" && child != "ilst" && child != "mhdr" && child != "ctry" && child != "lang";
            if (full) body += 4;
        } else if (name == "stsd") {
            body += 8;
        }
        open.push_back(pos + length);
        if (static_cast<int>(open.size()) > kMaxAtomNesting) return fail("MP4 atoms nested too deep");
        pos = body;
    }
    if (!moov) return fail("no MP4 movie atom");
    return {};
}

}  // namespace

std::expected<void, std::string> check_before_parse(TagLib::IOStream& stream, AudioFormat format) {
    StreamReader r(stream);
    Check result;
    switch (format) {
        case AudioFormat::Mpeg: result = check_mpeg(r); break;
        case AudioFormat::Aac: result = check_aac(r); break;
        case AudioFormat::Flac: result = check_flac(r); break;
        case AudioFormat::OggVorbis:
        case AudioFormat::OggOpus: result = check_ogg(r); break;
        case AudioFormat::Wav: result = check_wav(r); break;
        case AudioFormat::Mp4: result = check_mp4(r); break;
    }
    // Some TagLib readers start where the stream stands.
    stream.seek(0);
    return result;
}

}  // namespace tolvaren
