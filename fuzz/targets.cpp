#include "targets.h"

#include "retag/musicbrainz.h"

#include <taglib/tbytevector.h>
#include <taglib/tbytevectorstream.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "library/scanner.h"
#include "tags/adts_file.h"
#include "tags/frame_walk.h"
#include "tags/preparse.h"
#include "tags/stream_reader.h"

namespace tolvaren::fuzz {

namespace {

namespace fs = std::filesystem;

// A private folder for the input files, in memory where the system has one.
const fs::path& work_dir() {
    static const fs::path dir = [] {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path(ec);
        std::random_device random;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path made = base / ("tolvaren-fuzz-" + std::to_string(random()));
            if (fs::create_directory(made, ec) && !ec) return made;
        }
        return base;
    }();
    return dir;
}

void check(const Duration& d) {
    if (d.nanos >= Duration::kNanosPerSec) __builtin_trap();
}

}  // namespace

std::string extension_for(uint8_t selector) {
    static constexpr std::array<std::string_view, 8> kExtensions = {"mp3", "flac", "ogg", "opus",
                                                                    "wav", "m4a", "aac", "wma"};
    return std::string(kExtensions[selector % kExtensions.size()]);
}

int read_track_input(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const fs::path file = work_dir() / ("input." + extension_for(data[0]));
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (size > 1) out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    if (const auto track = read_track(file)) check(track->duration);
    return 0;
}

int frame_walk_input(const uint8_t* data, size_t size) {
    const TagLib::ByteVector bytes(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size));
    TagLib::ByteVectorStream stream(bytes);
    const auto end = static_cast<int64_t>(size);
    // The walker from the start and from a first frame found further on.
    check(mpeg_length_by_frames(stream, 0, end));
    if (const auto recorded = mpeg_header_length(stream, 0)) check(*recorded);
    StreamReader reader(stream);
    for (int64_t p = 0; p < end && p < 4096; ++p) {
        if (reader.ensure(p, 1) && *reader.at(p) == 0xFF && mpeg_run_at(reader, p)) {
            check(mpeg_length_by_frames(stream, p, end));
            if (const auto recorded = mpeg_header_length(stream, p)) check(*recorded);
            break;
        }
    }
    (void)adts_run_at(reader, 0);
    // The raw AAC reader as the tag layer runs it: checked first, then parsed.
    if (check_before_parse(stream, AudioFormat::Aac)) {
        AdtsFile file(&stream);
        if (file.isValid()) check(file.audio_length());
    }
    return 0;
}

int musicbrainz_answer_input(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const LookupResult r = read_recording_answer(body, "searched");
    // A recording without a usable title keeps the searched one; a present
    // artist is the non-empty join of the credits.
    if (r && *r && (*r)->artist && (*r)->artist->empty()) __builtin_trap();
    return 0;
}

}  // namespace tolvaren::fuzz
