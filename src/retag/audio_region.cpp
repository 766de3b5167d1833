/*
 * Checks that a rewritten audio file still carries the same audio as its original. same_audio
 * opens a Reader on both files, and audio_pieces picks the walker for the format, which steps
 * through the headers and returns a Layout: offsets and sizes to compare later, plus a few bytes
 * held at once. The two layouts must agree in shape before their stretches are read and compared
 * in chunks. When the original's layout cannot be walked, both files are decoded and their digests
 * compared. Reads past the end come back short, so the walkers test the length they got before
 * indexing it.
 */
#include "retag/audio_region.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "retag/decoded_audio.h"

namespace tolvaren {

namespace {

// A file read at given offsets.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) : file_(platform::open_file(path, false)) {
        if (file_ == nullptr) {
            error_ = errno;
            return;
        }
        if (platform::seek_file(file_, 0, SEEK_END) == 0) size_ = platform::tell_file(file_);
        // A failed seek leaves the size at -1. EIO stands in when errno was not set, because an
        // error of 0 would make ok() report success.
        if (size_ < 0) error_ = errno != 0 ? errno : EIO;
    }
    ~Reader() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // The destructor closes the handle, so a copied Reader would close the same file twice.
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }
    int64_t size() const { return size_; }

    // `n` bytes at `offset`; fewer (none) past the end of the file.
    std::string read(int64_t offset, size_t n) {
        if (!ok() || offset < 0 || offset >= size_) return {};
        // Cuts the request at the end of the file: with a size of 100, 16 bytes asked for at
        // offset 90 become 10.
        n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
        std::string out(n, '\0');
        if (platform::seek_file(file_, offset, SEEK_SET) != 0) {
            error_ = errno != 0 ? errno : EIO;
            return {};
        }
        const size_t got = std::fread(out.data(), 1, n, file_);
        if (got < n) {
            // A short read is an error when the stream says so; a plain end of file only shortens
            // the result. Once an error is set, later reads return nothing, so callers may read on
            // and ask ok() afterwards.
            error_ = std::ferror(file_) ? (errno != 0 ? errno : EIO) : 0;
            out.resize(got);
        }
        return out;
    }

private:
    std::FILE* file_ = nullptr;
    int64_t size_ = -1;
    int error_ = 0;
};

// The caller makes sure that four bytes exist at `at`. The cast through uint8_t matters where char
// is signed: a byte 0xFF would otherwise widen to 0xFFFFFFFF and spoil the higher bits.
uint32_t be32(const std::string& b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}
uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | (uint32_t(uint8_t(b[at + 1])) << 8) | (uint32_t(uint8_t(b[at + 2])) << 16) |
           (uint32_t(uint8_t(b[at + 3])) << 24);
}
uint64_t le64(const std::string& b, size_t at) { return uint64_t(le32(b, at)) | (uint64_t(le32(b, at + 4)) << 32); }

// One stretch of audio bytes; `key` is compared too (an Ogg page's stream
// and granule position).
struct Piece {
    int64_t offset = 0;
    int64_t size = 0;
    uint64_t key = 0;
};

// The audio of a file: stretches compared byte for byte, and small parts
// (Ogg's codec set-up packets) compared as they are held here.
struct Layout {
    std::vector<Piece> pieces;
    std::string held;
};

using Pieces = std::optional<Layout>;

// The end of the ID3v2 tags at the start of the file.
int64_t after_id3v2(Reader& r, int64_t at = 0) {
    // Tags may follow one another, so the loop goes on until no "ID3" header is found. The result
    // can lie past the end of the file when a tag claims too much; callers compare it with the
    // end.
    for (;;) {
        const std::string h = r.read(at, 10);
        if (h.size() < 10 || h.compare(0, 3, "ID3") != 0) return at;
        // The size has seven bits to a byte: 00 00 02 01 gives 2 * 128 + 1 = 257, so the tag ends
        // 10 + 257 = 267 bytes on, or 277 when the flag 0x10 announces a footer.
        const int64_t size = (int64_t(h[6] & 0x7F) << 21) | (int64_t(h[7] & 0x7F) << 14) | (int64_t(h[8] & 0x7F) << 7) |
                             int64_t(h[9] & 0x7F);
        at += 10 + size + ((h[5] & 0x10) ? 10 : 0);
    }
}

// The start of the ID3v1 and APE tags at the end of the file.
int64_t before_trailing_tags(Reader& r, int64_t end) {
    // The two kinds may stand in either order, so after one is taken off the search starts again
    // at the new end.
    for (;;) {
        if (end >= 128 && r.read(end - 128, 3) == "TAG") {
            end -= 128;
            continue;
        }
        if (end >= 32) {
            const std::string footer = r.read(end - 32, 32);
            if (footer.size() == 32 && footer.compare(0, 8, "APETAGEX") == 0) {
                // The size stored in an APE footer counts the items and the footer but not the
                // optional header, which the top flag bit announces. A stored 200 with that bit
                // set takes 232 bytes off the end.
                const int64_t size = le32(footer, 12) + ((le32(footer, 20) & 0x80000000u) ? 32 : 0);
                if (size > end) return end;
                end -= size;
                continue;
            }
        }
        return end;
    }
}

Pieces between_tags(Reader& r) {
    const int64_t start = after_id3v2(r);
    const int64_t end = before_trailing_tags(r, r.size());
    // A start equal to the end is allowed and gives an empty stretch; a start beyond it means that
    // the tag sizes contradict the file.
    if (start > end) return std::nullopt;
    return Layout{{{start, end - start, 0}}, {}};
}

Pieces flac_frames(Reader& r) {
    int64_t at = after_id3v2(r);
    if (r.read(at, 4) != "fLaC") return std::nullopt;
    at += 4;
    for (;;) {
        const std::string h = r.read(at, 4);
        if (h.size() < 4) return std::nullopt;
        // The block length is the three bytes after the type byte: 00 00 22 is 34, so the next
        // block starts 4 + 34 = 38 bytes on.
        at += 4 + ((int64_t(uint8_t(h[1])) << 16) | (int64_t(uint8_t(h[2])) << 8) | int64_t(uint8_t(h[3])));
        if (h[0] & 0x80) break;  // the last metadata block
    }
    const int64_t end = before_trailing_tags(r, r.size());
    if (at > end) return std::nullopt;
    return Layout{{{at, end - at, 0}}, {}};
}

Pieces wav_data(Reader& r) {
    const std::string riff = r.read(0, 12);
    if (riff.size() < 12 || riff.compare(0, 4, "RIFF") != 0) return std::nullopt;
    for (int64_t at = 12; at + 8 <= r.size();) {
        const std::string h = r.read(at, 8);
        if (h.size() < 8) break;
        const int64_t size = le32(h, 4);
        // The claimed size is cut to what the file holds. The loop condition keeps the remainder
        // from going below zero.
        if (h.compare(0, 4, "data") == 0) return Layout{{{at + 8, std::min(size, r.size() - at - 8), 0}}, {}};
        // Chunks are padded to an even length that their size leaves out: a chunk of 5 bytes moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

Pieces mp4_media(Reader& r) {
    std::vector<Piece> out;
    for (int64_t at = 0; at + 8 <= r.size();) {
        const std::string h = r.read(at, 16);
        if (h.size() < 8) return std::nullopt;
        int64_t size = be32(h, 0), header = 8;
        // A size of 1 means that the real one follows as 64 bits, making the header 16 bytes long;
        // a size of 0 means that the box runs to the end of the file.
        if (size == 1) {
            if (h.size() < 16) return std::nullopt;
            size = static_cast<int64_t>((uint64_t(be32(h, 8)) << 32) | be32(h, 12));
            header = 16;
        } else if (size == 0) {
            size = r.size() - at;
        }
        // Also catches a 64-bit size that turned negative. Without this the walk could stand still
        // or go backwards.
        if (size < header) return std::nullopt;
        if (h.compare(4, 4, "mdat") == 0) out.push_back({at + header, std::min(size, r.size() - at) - header, 0});
        at += size;
    }
    if (out.empty()) return std::nullopt;
    return Layout{std::move(out), {}};
}

// Every page body after the page that completes the `headers`-th packet,
// and the header packets but the comment (the second).
Pieces ogg_audio_pages(Reader& r, int headers) {
    Layout out;
    int packets = 0;
    for (int64_t at = 0; at + 27 <= r.size();) {
        std::string h = r.read(at, 27);
        if (h.size() < 27 || h.compare(0, 4, "OggS") != 0) return std::nullopt;
        const auto segments = static_cast<size_t>(uint8_t(h[26]));
        const std::string lacing = r.read(at + 27, segments);
        if (lacing.size() < segments) return std::nullopt;
        int64_t body = 0;
        int ended = 0;
        // A packet is laid out in segments of 255 bytes and ends with a shorter one: 600 bytes are
        // 255, 255, 90, and 510 bytes are 255, 255, 0. A page whose last segment is 255 leaves its
        // packet open for the next page.
        for (char v : lacing) {
            body += uint8_t(v);
            if (uint8_t(v) < 255) ++ended;
        }
        const int64_t body_at = at + 27 + static_cast<int64_t>(segments);
        if (packets >= headers) {
            // The granule position and the stream's serial number must match too.
            out.pieces.push_back({body_at, body, le64(h, 6) ^ (uint64_t(le32(h, 14)) << 1)});
        } else {
            int64_t offset = body_at;
            // Counts on from the packets completed by earlier pages, so a header packet that spans
            // pages keeps its number. With three headers, packets 0 and 2 are held and packet 1,
            // the comment, is passed over.
            int packet = packets;
            for (char v : lacing) {
                if (packet != 1 && packet < headers) out.held += r.read(offset, uint8_t(v));
                offset += uint8_t(v);
                if (uint8_t(v) < 255) ++packet;
            }
        }
        packets += ended;
        at = body_at + body;
    }
    return out;
}

Pieces audio_pieces(Reader& r, AudioFormat format) {
    switch (format) {
        case AudioFormat::Mpeg:
        case AudioFormat::Aac: return between_tags(r);
        case AudioFormat::Flac: return flac_frames(r);
        case AudioFormat::Wav: return wav_data(r);
        case AudioFormat::Mp4: return mp4_media(r);
        case AudioFormat::OggVorbis: return ogg_audio_pages(r, 3);
        case AudioFormat::OggOpus: return ogg_audio_pages(r, 2);
    }
    return std::nullopt;
}

}  // namespace

std::expected<void, std::string> same_audio(const std::filesystem::path& original, const std::filesystem::path& copy,
                                            AudioFormat format) {
    Reader a(original), b(copy);
    for (Reader* r : {&a, &b})
        if (!r->ok()) return std::unexpected(std::system_category().message(r->error()));
    const std::unexpected<std::string> differs(std::string("the written copy's audio differs from the original's"));
    const Pieces pa = audio_pieces(a, format);
    if (!pa) {
        // The original's layout cannot be walked (bytes after the last Ogg
        // page, before "fLaC", a damaged MP4 box): the two decode alike, or
        // the copy is not taken. Never unchecked.
        auto da = decode_audio(original);
        if (!da) return std::unexpected("the audio cannot be checked: " + da.error());
        auto db = decode_audio(copy);
        if (!db || !(*da == *db)) return differs;
        return {};
    }
    // Only the original gets the decoding fallback: a copy that cannot be walked although its
    // original could is taken as different.
    const Pieces pb = audio_pieces(b, format);
    if (!pb || pa->pieces.size() != pb->pieces.size() || pa->held != pb->held) return differs;
    constexpr size_t kChunk = 1 << 20;
    for (size_t i = 0; i < pa->pieces.size(); ++i) {
        const Piece& x = pa->pieces[i];
        const Piece& y = pb->pieces[i];
        if (x.size != y.size || x.key != y.key) return differs;
        for (int64_t done = 0; done < x.size;) {
            // Reading in chunks bounds the memory used: a stretch of 2.5 MiB is compared as 1, 1
            // and 0.5 MiB.
            const auto n = static_cast<size_t>(std::min<int64_t>(x.size - done, static_cast<int64_t>(kChunk)));
            const std::string da = a.read(x.offset + done, n);
            const std::string db = b.read(y.offset + done, n);
            for (Reader* r : {&a, &b})
                if (!r->ok()) return std::unexpected(std::system_category().message(r->error()));
            // The length test is needed because two equally short reads would compare equal
            // without covering the stretch.
            if (da.size() != n || da != db) return differs;
            done += static_cast<int64_t>(n);
        }
    }
    return {};
}

}  // namespace tolvaren
