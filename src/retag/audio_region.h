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
// the header packets (a longer comment renumbers the pages behind it). Fails
// with a text when they differ or either cannot be read. Any thread.
std::expected<void, std::string> same_audio(const std::filesystem::path& original, const std::filesystem::path& copy,
                                            AudioFormat format);

}  // namespace tolvaren
