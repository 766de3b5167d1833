// Hostile files through the scan's entry point (read_track): nesting that
// used to overflow the scanner thread's stack inside TagLib, compressed
// frames that inflate without end, and large files without audio that used
// to stall the scan.
#include "tags/preparse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>

#include "crafted.h"
#include "library/scanner.h"
#include "support/audio_fixtures.h"
#include "support/big_stack.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

// Runs `read` on a thread with the 8 MiB stack the scanner thread gets by
// default: a recursion TagLib could not survive kills the test process.
std::optional<Track> read_on_scanner_stack(const fs::path& file) {
    std::optional<Track> result;
    EXPECT_TRUE(run_on_stack(kWorkerStack, [&] { result = read_track(file); }));
    return result;
}

void write_file(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Makes `file` `bytes` long, the new part a hole of zeros that takes no disk.
void extend_sparse(const fs::path& file, uintmax_t bytes) {
    if (!fs::exists(file)) std::ofstream(file, std::ios::binary).flush();
    std::error_code ec;
    fs::resize_file(file, bytes, ec);
    ASSERT_FALSE(ec) << ec.message();
}

// read_track's result and the wall time it took, printed for the record.
std::optional<Track> timed_read(const fs::path& file, const std::string& what) {
    const auto start = std::chrono::steady_clock::now();
    auto result = read_on_scanner_stack(file);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("[   time   ] %-40s %8.1f ms\n", what.c_str(), ms);
    return result;
}

struct Crafted {
    const char* name;
    std::function<std::string()> bytes;
};

}  // namespace

TEST(HostileFiles, DeepNestingIsSkippedWithoutCrashing) {
    TempDir dir;
    // Each of these overflows an 8 MiB stack inside TagLib 1.13 when parsed.
    const std::vector<Crafted> cases = {
        {"atoms.m4a", [] { return crafted::nested_atoms_m4a(100'000); }},
        {"chapters.mp3", [] { return crafted::chapters_mp3(30'000); }},
        {"chapters.aac", [] { return crafted::chapters_aac(30'000); }},
        {"chapters.flac", [] { return crafted::chapters_flac(30'000); }},
        {"chapters.wav", [] { return crafted::chapters_wav(30'000); }},
        // The same chapters hidden in one compressed frame.
        {"packed.mp3",
         [] {
             return crafted::id3v2_tag(3, crafted::compressed_frame("CHAP", std::string("c\0", 2) + std::string(16, '\0') +
                                                                               crafted::nested_chapters(30'000))) +
                    crafted::mpeg_frames(8);
         }},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes());
        EXPECT_FALSE(timed_read(dir / c.name, c.name).has_value()) << c.name;
    }
}

TEST(HostileFiles, NestingUpToTheBoundStillReads) {
    TempDir dir;
    // Far deeper than real files (a few levels), yet accepted: the bound
    // turns away only what no tagger writes.
    write_file(dir / "ok.m4a", crafted::nested_atoms_m4a(kMaxAtomNesting - 1));
    write_file(dir / "deep.m4a", crafted::nested_atoms_m4a(kMaxAtomNesting));
    EXPECT_TRUE(read_on_scanner_stack(dir / "ok.m4a").has_value());
    EXPECT_FALSE(read_on_scanner_stack(dir / "deep.m4a").has_value());

    for (const auto& [name, make] : std::vector<std::pair<std::string, std::function<std::string(int)>>>{
             {"mp3", crafted::chapters_mp3}, {"aac", crafted::chapters_aac},
             {"flac", crafted::chapters_flac}, {"wav", crafted::chapters_wav}}) {
        write_file(dir / ("ok." + name), make(kMaxChapterNesting));
        write_file(dir / ("deep." + name), make(kMaxChapterNesting + 1));
        const auto ok = read_on_scanner_stack(dir / ("ok." + name));
        ASSERT_TRUE(ok.has_value()) << name;
        EXPECT_EQ(ok->title, "ok") << name;  // the only title sits in the innermost chapter
        EXPECT_FALSE(read_on_scanner_stack(dir / ("deep." + name)).has_value()) << name;
    }
}

TEST(HostileFiles, CountsNoRealFileReachesAreSkipped) {
    // TagLib keeps every atom, frame, chunk, block, page and item it reads;
    // by the million they cost seconds and gigabytes.
    TempDir dir;
    const std::vector<Crafted> cases = {
        {"atoms.m4a", [] { return crafted::many_atoms_m4a(300'000); }},
        {"frames.mp3", [] { return crafted::many_frames_mp3(60'000); }},
        {"tags.mp3", [] { return crafted::many_tags_mp3(100); }},
        {"chunks.wav", [] { return crafted::many_chunks_wav(5'000); }},
        {"blocks.flac", [] { return crafted::many_blocks_flac(5'000); }},
        {"pages.ogg", [] { return crafted::endless_packet_ogg(60'000); }},
        {"pages.opus", [] { return crafted::endless_packet_ogg(60'000); }},
        {"items.mp3", [] { return crafted::many_ape_items_mp3(20'000); }},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes());
        EXPECT_FALSE(timed_read(dir / c.name, c.name).has_value()) << c.name;
    }
    // The same shapes at sizes real files have still read.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, std::string>>{
             {"few-atoms.m4a", crafted::many_atoms_m4a(100)}, {"few-frames.mp3", crafted::many_frames_mp3(100)},
             {"few-tags.mp3", crafted::many_tags_mp3(2)}, {"few-chunks.wav", crafted::many_chunks_wav(10)},
             {"few-blocks.flac", crafted::many_blocks_flac(10)}, {"few-items.mp3", crafted::many_ape_items_mp3(10)}}) {
        write_file(dir / name, bytes);
        EXPECT_TRUE(read_on_scanner_stack(dir / name).has_value()) << name;
    }
}

TEST(HostileFiles, CompressedFramesCannotInflateWithoutBound) {
    TempDir dir;
    // 96 MiB of zeros packs into a tenth of a mebibyte; TagLib would inflate all of it.
    const std::string bomb = crafted::compressed_frame("TXXX", std::string(96u << 20, '\0'));
    write_file(dir / "bomb.mp3", crafted::id3v2_tag(3, bomb) + crafted::mpeg_frames(8));
    EXPECT_FALSE(timed_read(dir / "bomb.mp3", "bomb.mp3").has_value());

    // A small compressed title frame is fine.
    write_file(dir / "small.mp3",
               crafted::id3v2_tag(3, crafted::compressed_frame("TIT2", std::string("\0Packed", 7))) + crafted::mpeg_frames(8));
    const auto small = read_on_scanner_stack(dir / "small.mp3");
    ASSERT_TRUE(small.has_value());
    EXPECT_EQ(small->title, "Packed");
}

TEST(HostileFiles, LargeFilesWithoutAudioAreRejectedEarly) {
    TempDir dir;
    constexpr uintmax_t kSize = uintmax_t{128} << 20;
    for (const char* ext : {"mp3", "flac", "ogg", "opus", "wav", "m4a", "aac", "wma"}) {
        const fs::path file = dir / (std::string("zeros.") + ext);
        extend_sparse(file, kSize);
        EXPECT_FALSE(timed_read(file, file.filename().string() + " (128 MiB of zeros)").has_value()) << ext;
        fs::remove(file);
    }
    // Headers that each look like an MPEG frame, but never where the previous one says the next starts.
    std::string fake;
    fake.reserve(20u << 20);
    while (fake.size() < (20u << 20)) fake += std::string("\xFF\xFB\x90\x64", 4);
    write_file(dir / "fake.mp3", fake);
    EXPECT_FALSE(timed_read(dir / "fake.mp3", "fake.mp3 (20 MiB of frame headers)").has_value());
    // An ID3v2 tag and nothing after it.
    write_file(dir / "tag-only.mp3", crafted::id3v2_tag(3, crafted::id3v23_frame("TIT2", std::string("\0T", 2))));
    extend_sparse(dir / "tag-only.mp3", kSize);
    EXPECT_FALSE(timed_read(dir / "tag-only.mp3", "tag-only.mp3 (tag, 128 MiB of zeros)").has_value());
}

TEST(HostileFiles, RealAudioFollowedByALongEmptyTail) {
    // A partial download that has started: real audio, then a preallocated hole.
    TempDir dir;
    struct Case {
        const char* name;
        const char* options;
    };
    for (const Case& c : {Case{"t.mp3", "-c:a libmp3lame -b:a 32k -write_xing 0"}, Case{"t.flac", "-c:a flac"},
                          Case{"t.ogg", "-c:a libvorbis"}, Case{"t.opus", "-c:a libopus"}, Case{"t.m4a", "-c:a aac"},
                          Case{"t.aac", "-c:a aac -f adts"}, Case{"t.wav", "-c:a pcm_s16le"}}) {
        const fs::path file = dir / c.name;
        ASSERT_TRUE(make_tone(file, c.options, 2));
        extend_sparse(file, fs::file_size(file) + (uintmax_t{128} << 20));
        const auto track = timed_read(file, std::string(c.name) + " (2 s, then 128 MiB of zeros)");
        if (fs::path(c.name).extension() == ".ogg" || fs::path(c.name).extension() == ".opus") {
            // Ogg's length is in its last page, which is not there yet:
            // skipped now, read by a scan after the download has finished.
            EXPECT_FALSE(track.has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(track.has_value()) << c.name;
        EXPECT_NEAR(track->duration.as_secs_f64(), 2.0, 0.1) << c.name;
    }
}

TEST(Mp3Length, InfoHeaderBeyond116HoursDoesNotOverflow) {
    TempDir dir;
    // 123 hours of 1152-sample frames at 44.1 kHz.
    const uint32_t frames = static_cast<uint32_t>((uint64_t{123} * 3600 * 44100 + 1151) / 1152);
    write_file(dir / "long.mp3", crafted::mpeg_with_info_header(frames));
    const auto track = read_on_scanner_stack(dir / "long.mp3");
    ASSERT_TRUE(track.has_value());
    const double expected = (double(frames) * 1152 - 576) / 44100;
    EXPECT_NEAR(track->duration.as_secs_f64(), expected, 0.001);
    EXPECT_EQ(track->duration.secs / 3600, 123u);
}
