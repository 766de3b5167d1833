/*
 * Converts a file's loudness tags to a linear sample factor, with 1 wherever no gain can be had.
 */
#include "transport/loudness.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolvaren {

float loudness_factor(const Loudness& l, GainKind kind) noexcept {
    if (kind == GainKind::None) return 1.0f;
    // One flag picks both values below, so a peak is never paired with the other kind's gain.
    const bool album = kind == GainKind::Album ? l.album_gain.has_value() : !l.track_gain.has_value();
    const std::optional<double> gain = album ? l.album_gain : l.track_gain;
    const std::optional<double> peak = album ? l.album_peak : l.track_peak;
    if (!gain) return 1.0f;
    // Gains far outside any real tag are held to a sane range.
    double factor = std::pow(10.0, std::clamp(*gain, -60.0, 30.0) / 20.0);
    // A factor of 2.0 with a peak of 0.8 is lowered to 1.25.
    if (peak && *peak > 0.0) factor = std::min(factor, 1.0 / *peak);
    return static_cast<float>(factor);
}

float read_loudness_factor(const std::filesystem::path& path, GainKind kind) {
    if (kind == GainKind::None) return 1.0f;
    auto file = TagFile::open(path);
    if (!file) return 1.0f;
    return loudness_factor(file->loudness(), kind);
}

}  // namespace tolvaren
