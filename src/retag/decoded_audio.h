// A file's audio as FFmpeg decodes it, boiled down to a digest: the check of
// a rewritten copy for the files whose layout cannot be walked byte by byte
// (see audio_region.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvaren {

// What decoding a whole file gave: how many samples (per channel), and a
// digest of every decoded sample's bytes together with every decoding error
// met on the way, in order. Two files with equal digests decode alike.
struct DecodedAudio {
    uint64_t samples = 0;
    uint64_t digest = 0;
    uint64_t digest2 = 0;
    friend bool operator==(const DecodedAudio&, const DecodedAudio&) = default;
};

// Decodes the first audio stream of `file` from end to end, its format
// recognised from the content as the player does. A damaged packet does not
// stop it (its error is part of the digest, so a copy damaged in the same
// way still matches). Fails with a text when FFmpeg cannot be loaded, the
// file cannot be read, or no format or audio stream is recognised. Any thread.
std::expected<DecodedAudio, std::string> decode_audio(const std::filesystem::path& file);

}  // namespace tolvaren
