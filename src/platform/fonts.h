// The installed fonts the screens draw with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tolvaren::platform {

// One face of an installed outline font file (TrueType or CFF).
struct FontFace {
    std::filesystem::path file;
    int index = 0;  // the face within a collection (.ttc)
    // Whether the face has a glyph for a character. Cheap after the first
    // call; the font's character map may be read on that first call.
    std::function<bool(char32_t)> covers;
};

// The installed fonts the screens draw with, in fallback order: the
// desktop's proportional sans-serif face first, then faces that add
// symbols, emoji and other scripts. Empty when none can be found. Any
// thread, one call at a time.
std::vector<FontFace> font_faces();

// An italic or oblique face of that proportional family, or none. Any
// thread, one call at a time.
std::optional<FontFace> italic_font_face();

// Whether face `index` of a font file is of normal weight (Semilight to
// Medium) and upright, or slanted when `italic`, by what the face says of
// itself rather than by its name. False when it cannot be read. Any thread.
bool is_regular_face(const std::filesystem::path& file, int index, bool italic = false);

}  // namespace tolvaren::platform
