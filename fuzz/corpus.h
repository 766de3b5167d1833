// The regression corpus: every input that once crashed or stalled the tag
// reader, in the form each fuzz target takes, plus small valid files that
// make good seeds. Built by code (make_corpus writes it out; the replay test
// runs it in memory), so no large file is stored in the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crafted.h"
#include "targets.h"

namespace tolvaren::fuzz {

enum class Target { ReadTrack, FrameWalk, MusicBrainzAnswer };

inline const char* target_name(Target t) {
    switch (t) {
        case Target::ReadTrack: return "read_track";
        case Target::FrameWalk: return "frame_walk";
        case Target::MusicBrainzAnswer: return "musicbrainz_answer";
    }
    return "";
}

struct Entry {
    Target target;
    std::string name;
    std::string input;  // exactly as the target takes it
};

// A read_track input: the selector byte for `ext`, then the file's content.
inline std::string as_file(std::string_view ext, std::string content) {
    for (unsigned s = 0; s < 8; ++s)
        if (extension_for(static_cast<uint8_t>(s)) == ext) return static_cast<char>(s) + std::move(content);
    return {};
}

inline std::vector<Entry> regression_corpus() {
    using namespace crafted;
    const std::string chapter_fields = std::string("c\0", 2) + std::string(16, '\0');
    std::string fake_headers;
    while (fake_headers.size() < (4u << 20)) fake_headers += std::string("\xFF\xFB\x90\x64", 4);
    const std::string zeros(4u << 20, '\0');
    const uint32_t hours_123 = static_cast<uint32_t>((uint64_t{123} * 3600 * 44100 + 1151) / 1152);

    std::vector<Entry> out = {
        // Stack overflows inside TagLib: deep MP4 atoms, deep ID3v2 chapters in every container.
        {Target::ReadTrack, "crash-atoms.m4a", as_file("m4a", nested_atoms_m4a(100'000))},
        {Target::ReadTrack, "crash-chapters.mp3", as_file("mp3", chapters_mp3(30'000))},
        {Target::ReadTrack, "crash-chapters.aac", as_file("aac", chapters_aac(30'000))},
        {Target::ReadTrack, "crash-chapters.flac", as_file("flac", chapters_flac(30'000))},
        {Target::ReadTrack, "crash-chapters.wav", as_file("wav", chapters_wav(30'000))},
        {Target::ReadTrack, "crash-packed-chapters.mp3",
         as_file("mp3", id3v2_tag(3, compressed_frame("CHAP", chapter_fields + nested_chapters(30'000))) + mpeg_frames(8))},
        // Memory: a compressed frame that inflates to 96 MiB.
        {Target::ReadTrack, "bomb.mp3",
         as_file("mp3", id3v2_tag(3, compressed_frame("TXXX", std::string(96u << 20, '\0'))) + mpeg_frames(8))},
        // Stalls: no audio where it belongs.
        {Target::ReadTrack, "stall-fake-headers.mp3", as_file("mp3", fake_headers)},
        {Target::ReadTrack, "stall-tag-only.mp3", as_file("mp3", id3v2_tag(3, id3v23_frame("TIT2", std::string("\0T", 2))) + zeros)},
        // Overflow: 123 hours in an Info header.
        {Target::ReadTrack, "long-info.mp3", as_file("mp3", mpeg_with_info_header(hours_123))},
        {Target::FrameWalk, "long-info", mpeg_with_info_header(hours_123)},
        {Target::FrameWalk, "fake-headers", fake_headers.substr(0, 1u << 20)},
        {Target::FrameWalk, "chapters-aac", chapters_aac(30'000)},
        // Seeds: small valid files of each kind, and shapes just inside and outside the bounds.
        {Target::ReadTrack, "seed-chapters.mp3", as_file("mp3", chapters_mp3(3))},
        {Target::ReadTrack, "seed-chapters.aac", as_file("aac", chapters_aac(3))},
        {Target::ReadTrack, "seed-chapters.flac", as_file("flac", chapters_flac(3))},
        {Target::ReadTrack, "seed-chapters.wav", as_file("wav", chapters_wav(3))},
        {Target::ReadTrack, "seed-deep-chapters.mp3", as_file("mp3", chapters_mp3(9))},
        {Target::ReadTrack, "seed-atoms.m4a", as_file("m4a", nested_atoms_m4a(4))},
        {Target::ReadTrack, "seed-deep-atoms.m4a", as_file("m4a", nested_atoms_m4a(33))},
        {Target::ReadTrack, "seed-packed-title.mp3",
         as_file("mp3", id3v2_tag(3, compressed_frame("TIT2", std::string("\0Packed", 7))) + mpeg_frames(8))},
        {Target::ReadTrack, "seed-info.mp3", as_file("mp3", mpeg_with_info_header(100))},
        {Target::ReadTrack, "seed.wav", as_file("wav", wav_file())},
        {Target::FrameWalk, "seed-mpeg", mpeg_frames(6)},
        {Target::FrameWalk, "seed-info", mpeg_with_info_header(100)},
        {Target::FrameWalk, "seed-adts", adts_frames(6)},
        {Target::FrameWalk, "seed-tagged-adts", chapters_aac(2)},
        // What the network may send as a search answer: a real-shaped one,
        // members of the wrong type, and shapes that stress the JSON reader.
        {Target::MusicBrainzAnswer, "seed-answer",
         R"({"created":"x","count":1,"offset":0,"recordings":[{"id":"1","score":100,"title":"Night Drive",)"
         R"("artist-credit":[{"name":"A","joinphrase":" & ","artist":{"id":"2","name":"A"}},{"artist":{"name":"B"}}],)"
         R"("releases":[{"id":"3","title":"Album"}]}]})"},
        {Target::MusicBrainzAnswer, "wrong-types",
         R"({"recordings":[{"title":7,"artist-credit":{"name":"x"},"releases":[{"title":["y"]}]}]})"},
        {Target::MusicBrainzAnswer, "deep-arrays", std::string(100'000, '[') + std::string(100'000, ']')},
        {Target::MusicBrainzAnswer, "deep-objects-unclosed", [] {
             std::string s;
             for (int i = 0; i < 50'000; ++i) s += R"({"recordings":)";
             return s;
         }()},
        {Target::MusicBrainzAnswer, "bad-utf8", std::string("{\"recordings\":[{\"title\":\"\xC3\x28\xFF\"}]}")},
        {Target::MusicBrainzAnswer, "huge-number", R"({"recordings":[{"title":"t"}],"count":1e999999})"},
    };
    // Every extension, all zeros.
    for (unsigned s = 0; s < 8; ++s) {
        const std::string ext = extension_for(static_cast<uint8_t>(s));
        out.push_back({Target::ReadTrack, "stall-zeros." + ext, as_file(ext, zeros)});
    }
    return out;
}

}  // namespace tolvaren::fuzz
