// Loudness matching: the level a file's ReplayGain or R128 tags ask for, as
// the factor the audio engine multiplies its samples by.
#pragma once

#include <filesystem>

#include "audio/engine.h"
#include "tags/tags.h"

namespace tolvaren {

// The factor `loudness` asks for under `kind`: the album's gain in Album mode
// and the track's in Track mode, each falling back to the other when only it
// is tagged, lowered so that the matching peak (when tagged) stays at or
// below full scale. 1 for None and for a file with no gain.
float loudness_factor(const Loudness& loudness, GainKind kind) noexcept;

// The same read from the file's tags (1 when they cannot be read). A
// LoudnessReader for the audio engine: any thread.
float read_loudness_factor(const std::filesystem::path& path, GainKind kind);

}  // namespace tolvaren
