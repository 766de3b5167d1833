// Hostile files made by code: the shapes that used to crash or stall the tag
// reader, and small valid streams to wrap them in. Shared by the tests, the
// regression replay and the seed corpus generator; nothing here is stored
// as a file in the repository.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaren::crafted {

inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string synchsafe(uint32_t v) {
    return {static_cast<char>((v >> 21) & 127), static_cast<char>((v >> 14) & 127), static_cast<char>((v >> 7) & 127),
            static_cast<char>(v & 127)};
}

// ------------------------------------------------------------------- streams

// One MPEG-1 layer III frame, 128 kbit/s, 44.1 kHz, stereo: 417 bytes of
// silence-like payload behind a valid header.
inline std::string mpeg_frame() {
    std::string f("\xFF\xFB\x90\x64", 4);
    f.resize(417, '\0');
    return f;
}

inline std::string mpeg_frames(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += mpeg_frame();
    return out;
}

// An Info header frame (as LAME and FFmpeg write for CBR streams) that
// records `frames` frames and an encoder delay of 576 samples, then a few
// ordinary frames.
inline std::string mpeg_with_info_header(uint32_t frames) {
    std::string f = mpeg_frame();
    // Stereo MPEG-1: 32 bytes of side information after the 4-byte header.
    std::string info = "Info" + be32(1) + be32(frames);
    std::string lame = "LAME3.100";
    lame.resize(21, '\0');
    lame += std::string("\x24\x00\x00", 3);  // delay 576, padding 0
    info += lame;
    f.replace(36, info.size(), info);
    return f + mpeg_frames(4);
}

// ADTS frames: AAC LC, 44.1 kHz, stereo, each 64 bytes long.
inline std::string adts_frames(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        constexpr int len = 64;
        std::string f("\xFF\xF1\x50\x80", 4);
        f += static_cast<char>((len >> 3) & 0xFF);
        f += static_cast<char>(((len & 7) << 5) | 0x1F);
        f += static_cast<char>(0xFC);
        f.resize(len, '\0');
        out += f;
    }
    return out;
}

// "fLaC" and a STREAMINFO block (44.1 kHz, stereo, 16 bits, 44100 samples).
inline std::string flac_stream() {
    std::string info(34, '\0');
    info[0] = 0x10; info[1] = 0x00;  // min block size 4096
    info[2] = 0x10; info[3] = 0x00;  // max block size 4096
    // sample rate 44100 (20 bits), channels - 1 = 1 (3 bits), bits - 1 = 15 (5 bits), 36-bit sample count
    const uint64_t packed = (uint64_t{44100} << 44) | (uint64_t{1} << 41) | (uint64_t{15} << 36) | 44100;
    for (int i = 0; i < 8; ++i) info[static_cast<size_t>(10 + i)] = static_cast<char>(packed >> (56 - 8 * i));
    return std::string("fLaC") + "\x80" + std::string("\x00\x00\x22", 3) + info;
}

// A RIFF WAVE file of one second of 8 kHz mono 8-bit silence, with `extra`
// chunks (complete, with their headers) after the data.
inline std::string wav_file(const std::string& extra = {}, uint32_t rate = 8000, uint32_t samples = 8000) {
    std::string fmt = le16(1) + le16(1) + le32(rate) + le32(rate) + le16(1) + le16(8);
    std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" + le32(samples) +
                       std::string(samples, '\x80');
    if (samples & 1) body += '\0';
    body += extra;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

// --------------------------------------------------------------------- ID3v2

// An ID3v2.3 frame (plain 32-bit size, no flags).
inline std::string id3v23_frame(std::string_view id, const std::string& body) {
    return std::string(id) + be32(static_cast<uint32_t>(body.size())) + std::string(2, '\0') + body;
}

// An ID3v2 tag header and body.
inline std::string id3v2_tag(int version, const std::string& frames) {
    return std::string("ID3") + static_cast<char>(version) + std::string(2, '\0') +
           synchsafe(static_cast<uint32_t>(frames.size())) + frames;
}

// `depth` CHAP frames, each inside the one before, as ID3v2.3 frames; the
// innermost holds a title.
inline std::string nested_chapters(int depth) {
    const std::string fields = std::string("c\0", 2) + std::string(16, '\0');
    const std::string title = id3v23_frame("TIT2", std::string("\0Deep", 5));
    // Level i (0 the outermost) holds the fields and level i + 1.
    const uint32_t innermost = static_cast<uint32_t>(fields.size() + title.size());
    const uint32_t step = 10 + static_cast<uint32_t>(fields.size());
    std::string out;
    out.reserve(static_cast<size_t>(depth) * step + title.size());
    for (int i = 0; i < depth; ++i)
        out += "CHAP" + be32(innermost + step * static_cast<uint32_t>(depth - 1 - i)) + std::string(2, '\0') + fields;
    return out + title;
}

// One ID3v2.3 frame whose body is zlib-compressed (flag and the 4-byte
// decompressed size in front, as the format has it).
inline std::string compressed_frame(std::string_view id, const std::string& body) {
    uLongf packed_size = compressBound(static_cast<uLong>(body.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(body.data()),
              static_cast<uLong>(body.size()), Z_BEST_SPEED);
    packed.resize(packed_size);
    const std::string data = be32(static_cast<uint32_t>(body.size())) + packed;
    return std::string(id) + be32(static_cast<uint32_t>(data.size())) + std::string("\x00\x80", 2) + data;
}

// The chapter tag of `depth` levels in each container that can hold an
// ID3v2 tag, around a little real audio.
inline std::string chapters_mp3(int depth) { return id3v2_tag(3, nested_chapters(depth)) + mpeg_frames(8); }
inline std::string chapters_aac(int depth) { return id3v2_tag(3, nested_chapters(depth)) + adts_frames(8); }
inline std::string chapters_flac(int depth) { return id3v2_tag(3, nested_chapters(depth)) + flac_stream(); }
inline std::string chapters_wav(int depth) {
    const std::string tag = id3v2_tag(3, nested_chapters(depth));
    return wav_file("ID3 " + le32(static_cast<uint32_t>(tag.size())) + tag + (tag.size() & 1 ? std::string(1, '\0') : ""));
}

// ----------------------------------------------------------------------- MP4

inline std::string atom(std::string_view name, const std::string& body) {
    return be32(static_cast<uint32_t>(8 + body.size())) + std::string(name) + body;
}

inline std::string ftyp() { return atom("ftyp", std::string("M4A ") + be32(0) + "M4A isommp42"); }

// An M4A whose movie atom holds `depth` "udta" atoms, each inside the one before.
inline std::string nested_atoms_m4a(int depth) {
    std::string out = ftyp();
    const uint32_t total = 8u * static_cast<uint32_t>(depth + 1);
    out.reserve(out.size() + total);
    out += be32(total) + "moov";
    for (int i = 0; i < depth; ++i) out += be32(total - 8u * static_cast<uint32_t>(i + 1)) + "udta";
    return out;
}

// ------------------------------------------------------------------- counts
// Flat structures that are harmless one by one and costly by the million:
// TagLib keeps every atom, chunk, block, frame and page it reads.

// An M4A whose movie atom holds `n` empty "free" atoms.
inline std::string many_atoms_m4a(uint32_t n) {
    std::string out = ftyp() + be32(8 + 8 * n) + "moov";
    out.reserve(out.size() + 8u * n);
    for (uint32_t i = 0; i < n; ++i) out += be32(8) + "free";
    return out;
}

// An MP3 whose ID3v2 tag holds `n` small TXXX frames.
inline std::string many_frames_mp3(uint32_t n) {
    const std::string frame = id3v23_frame("TXXX", std::string("\0d\0v", 4));
    std::string frames;
    frames.reserve(frame.size() * n);
    for (uint32_t i = 0; i < n; ++i) frames += frame;
    return id3v2_tag(3, frames) + mpeg_frames(8);
}

// An MP3 starting with `n` empty ID3v2 tags in a row.
inline std::string many_tags_mp3(uint32_t n) {
    std::string out;
    for (uint32_t i = 0; i < n; ++i) out += id3v2_tag(3, {});
    return out + mpeg_frames(8);
}

// A WAV with `n` empty "JUNK" chunks after its data.
inline std::string many_chunks_wav(uint32_t n) {
    std::string junk;
    junk.reserve(8u * n);
    for (uint32_t i = 0; i < n; ++i) junk += "JUNK" + le32(0);
    return wav_file(junk);
}

// A FLAC stream with `n` empty padding blocks after its stream info.
inline std::string many_blocks_flac(uint32_t n) {
    std::string out = flac_stream();
    out[4] = 0x00;  // stream info is no longer the last block
    for (uint32_t i = 0; i + 1 < n; ++i) out += std::string("\x01\x00\x00\x00", 4);
    return out + std::string("\x81\x00\x00\x00", 4);
}

// An Ogg stream whose first packet never ends: `n` pages of one full segment.
inline std::string endless_packet_ogg(uint32_t n) {
    std::string out;
    out.reserve(static_cast<size_t>(n) * 283);
    for (uint32_t i = 0; i < n; ++i) {
        out += std::string("OggS\0", 5) + static_cast<char>(i == 0 ? 0x02 : 0x01) + std::string(8, '\0') + le32(1) +
               le32(i) + le32(0) + "\x01\xFF";
        out += std::string(255, 'x');
    }
    return out;
}

// An MP3 with an APE tag of `n` items at its end.
inline std::string many_ape_items_mp3(uint32_t n) {
    std::string items;
    for (uint32_t i = 0; i < n; ++i) items += le32(1) + le32(0) + "Key" + std::to_string(i) + std::string(1, '\0') + "v";
    auto footer = [&](uint32_t flags) {
        return std::string("APETAGEX") + le32(2000) + le32(static_cast<uint32_t>(items.size() + 32)) + le32(n) +
               le32(flags) + std::string(8, '\0');
    };
    return mpeg_frames(8) + footer(0xA0000000u) + items + footer(0x80000000u);
}

}  // namespace tolvaren::crafted
