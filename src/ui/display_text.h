// Texts as they are drawn. A stored title, artist, album or name is kept in
// logical order (the order it is typed and searched in); before it is drawn
// it becomes one line in visual order: control characters are replaced
// (line breaks and tabs by a space, the others by U+FFFD), the Unicode
// bidirectional algorithm lays right-to-left runs out right to left,
// Arabic letters take their joined presentation forms, brackets in
// right-to-left runs are mirrored, and invisible formatting characters
// (bidi controls, joiners, variation selectors) are dropped. Shaping beyond
// Arabic joining (Indic conjuncts, Thai mark stacking) is not done: those
// scripts are drawn character by character.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren {

// The visual form of a logical text.
struct DisplayText {
    std::string visual;  // UTF-8, left to right as drawn
    // Per code point of the logical text: the index of the code point that
    // shows it in `visual`, or -1 when it shows nothing (a dropped
    // formatting character, or the second letter of an Arabic ligature).
    std::vector<int> visual_index;
    // Per code point of the logical text: whether it runs right to left.
    std::vector<bool> rtl;
};

// Makes the visual form of `logical` (UTF-8; malformed bytes show as
// U+FFFD). Never fails. Any thread.
DisplayText make_display_text(std::string_view logical);

// The visual form of `logical`, cached: the text itself when it is plain
// printable ASCII, otherwise from a cache of recently drawn texts (looked up
// by content, so a frame costs one lookup per non-ASCII text). The view is
// valid until the next call. UI thread.
std::string_view display_text(std::string_view logical);

// Texts currently held by the display_text cache (for tests and benchmarks).
size_t display_text_cache_size();

}  // namespace tolvaren
