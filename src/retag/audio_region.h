// Where a file's audio data lies, format by format, so that a rewritten
// copy can be checked against its original: the tags may differ, the audio
// bytes may not.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "tags/tags.h"

namespace tolvaren {

// Succeeds when `copy` holds the same audio data as `original`, both parsed
// as `format`: byte for byte the region after (and before) the tags for
// MPEG, AAC and FLAC, the "data" chunk of a WAV file, the "mdat" boxes of an
// MP4 file, and for Ogg the bodies and granule positions of every page after
// the header packets (a longer comment renumbers the pages behind it). A
// file whose layout cannot be walked so is decoded instead, original and
// copy, and their decoded audio compared (decoded_audio.h). Fails with a text
// when they differ, either cannot be read, or the original's audio can be
// neither located nor decoded. Any thread.
std::expected<void, std::string> same_audio(const std::filesystem::path& original, const std::filesystem::path& copy,
                                            AudioFormat format);

}  // namespace tolvaren
