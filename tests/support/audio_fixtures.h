// Small audio files made in the test set-up with the ffmpeg program, and
// tag edits made with TagLib, so tests work on real files of every format.
#pragma once

#include <gtest/gtest.h>
#include <taglib/flacfile.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/host.h"

namespace tolvaren::testing {

// Runs a shell command line on the test machine (test set-up only); fails
// the test when it fails.
inline bool run_command(const std::string& cmd) {
    const int rc = host_run(cmd);
    EXPECT_EQ(rc, 0) << cmd;
    return rc == 0;
}

// A path for such a command line.
inline std::string quoted(const std::filesystem::path& p) { return host_quoted(p); }

// One generated fixture: ffmpeg output options and its nominal length.
struct AudioSpec {
    const char* name;      // file name in the fixture folder
    const char* options;   // ffmpeg output options (codec, container, tags)
    double seconds;        // length of the tone fed to the encoder
};

// Makes `file` with the ffmpeg command line `command` followed by the output
// path. A test run keeps each file it generated in the folder
// TOLVAREN_FIXTURE_CACHE (set by CTest: one per build), so that the same
// command runs once per build rather than once per test; without that folder
// every call runs the command.
inline bool make_with_ffmpeg(const std::filesystem::path& file, const std::string& command) {
    namespace fs = std::filesystem;
    const char* cache = std::getenv("TOLVAREN_FIXTURE_CACHE");
    std::error_code ec;
    if (cache == nullptr || *cache == '\0' || (fs::create_directories(cache, ec), ec))
        return run_command(command + " " + quoted(file));
    // ffmpeg takes the container from the extension, which the name keeps.
    const std::string key = std::to_string(std::hash<std::string>{}(command)) + file.extension().string();
    const fs::path cached = fs::path(cache) / key;
    if (!fs::exists(cached, ec)) {
        // Made under a name of its own, then renamed into place: a test
        // running beside this one never copies half a file. When both make
        // it, either copy is as good as the other.
        static std::mt19937_64 rng{std::random_device{}()};
        const fs::path part = fs::path(cache) / ("part-" + std::to_string(rng()) + file.extension().string());
        if (!run_command(command + " " + quoted(part))) return false;
        fs::rename(part, cached, ec);
        if (ec) fs::remove(part, ec);
    }
    const bool copied = fs::copy_file(cached, file, fs::copy_options::overwrite_existing, ec);
    EXPECT_TRUE(copied && !ec) << "copying the fixture " << cached << ": " << ec.message();
    return copied && !ec;
}

// A sine tone of `spec.seconds` (mono, 44.1 kHz), encoded with `spec.options`.
inline bool make_tone(const std::filesystem::path& file, const std::string& options, double seconds) {
    return make_with_ffmpeg(file, "ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" +
                                      std::to_string(seconds) + " -ac 1 " + options);
}

// 1 s of silence then 5 s of noise, VBR MP3 with no Xing/VBRI header: the
// first frames are far smaller than the rest, so a length guessed from the
// first frame's bitrate is wrong.
inline bool make_vbr_mp3_without_xing(const std::filesystem::path& file) {
    return make_with_ffmpeg(file,
                            "ffmpeg -v error -nostdin -y -filter_complex "
                            "'anullsrc=d=1:r=44100:cl=mono[a];anoisesrc=d=5:r=44100:a=0.5[b];[a][b]concat=n=2:v=0:a=1' "
                            "-c:a libmp3lame -q:a 0 -write_xing 0 -id3v2_version 0");
}

inline void write_bytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Replaces the file's leading ID3v2 tag (if any) by a hand-made ID3v2.4 tag
// with these (frame id, frame body) pairs. TagLib itself never writes an
// empty text frame, so this is how such a file is made.
inline void write_raw_id3v2(const std::filesystem::path& file,
                            const std::vector<std::pair<std::string, std::string>>& frames) {
    auto syncsafe = [](size_t n) {
        return std::string{static_cast<char>((n >> 21) & 127), static_cast<char>((n >> 14) & 127),
                           static_cast<char>((n >> 7) & 127), static_cast<char>(n & 127)};
    };
    std::ifstream in(file, std::ios::binary);
    std::string audio((std::istreambuf_iterator<char>(in)), {});
    if (audio.size() >= 10 && audio.compare(0, 3, "ID3") == 0) {
        const size_t size = (size_t(audio[6] & 127) << 21) | (size_t(audio[7] & 127) << 14) |
                            (size_t(audio[8] & 127) << 7) | size_t(audio[9] & 127);
        audio.erase(0, 10 + size);
    }
    std::string body;
    for (const auto& [id, data] : frames) body += id + syncsafe(data.size()) + std::string(2, '\0') + data;
    write_bytes(file, std::string("ID3\x04\x00\x00", 6) + syncsafe(body.size()) + body + audio);
}

}  // namespace tolvaren::testing
