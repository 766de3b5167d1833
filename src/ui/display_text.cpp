#include "ui/display_text.h"

#include <fribidi.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <numeric>
#include <unordered_map>

namespace tolvaren {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Line and paragraph breaks, tabs and the information separators (which the
// bidirectional algorithm treats as breaks too) read as a gap between words.
bool is_break(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Dropped from what is drawn: they have no glyph of their own and only
// steer the layout (bidi controls, joiners, variation selectors, the
// filler FriBidi leaves behind a lam-alef ligature).
bool is_invisible(char32_t c) {
    return c >= 0x80 && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool is_plain_ascii(std::string_view s) {
    for (char ch : s) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b >= 0x7F) return false;
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, static_cast<size_t>(n));
}

// Transparent hashing, so that a lookup by string_view makes no string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

// Two generations: texts drawn since the current one began, and those of the
// one before. A text found only in the older one moves to the current; when
// the current one is full the older one is dropped. Texts on screen are
// looked up every frame, so they stay; texts scrolled away long ago go.
struct Cache {
    static constexpr size_t kGeneration = 4096;
    TextMap current;
    TextMap previous;

    std::string_view get(std::string_view logical) {
        if (auto it = current.find(logical); it != current.end()) return it->second;
        std::string visual;
        if (auto it = previous.find(logical); it != previous.end()) {
            visual = std::move(it->second);
            previous.erase(it);
        } else {
            visual = make_display_text(logical).visual;
        }
        if (current.size() >= kGeneration) {
            previous = std::move(current);
            current = TextMap();
        }
        return current.emplace(std::string(logical), std::move(visual)).first->second;
    }
};

Cache g_cache;

}  // namespace

DisplayText make_display_text(std::string_view logical) {
    // Decode, replacing control characters; a CR LF pair is one break.
    std::vector<FriBidiChar> text;
    std::vector<int> text_of_logical;  // per logical code point: its index in `text`, or -1
    text.reserve(logical.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(logical.data());
    const auto length = static_cast<int32_t>(logical.size());
    bool after_cr = false;
    for (int32_t i = 0; i < length;) {
        UChar32 u;
        U8_NEXT(bytes, i, length, u);
        char32_t c = u < 0 ? kReplacement : static_cast<char32_t>(u);
        if (c == 0x0A && after_cr) {
            after_cr = false;
            text_of_logical.push_back(-1);
            continue;
        }
        after_cr = c == 0x0D;
        if (is_break(c)) c = U' ';
        else if (is_control(c)) c = kReplacement;
        text_of_logical.push_back(static_cast<int>(text.size()));
        text.push_back(c);
    }

    const auto n = static_cast<FriBidiStrIndex>(text.size());
    std::vector<FriBidiCharType> types(text.size());
    std::vector<FriBidiBracketType> brackets(text.size());
    std::vector<FriBidiLevel> levels(text.size());
    std::vector<FriBidiArabicProp> joining(text.size());
    std::vector<FriBidiStrIndex> order(text.size());  // per visual position: its index in `text`
    std::iota(order.begin(), order.end(), 0);
    std::vector<FriBidiChar> shaped = text;
    std::vector<bool> rtl_of_text(text.size(), false);

    fribidi_get_bidi_types(text.data(), n, types.data());
    fribidi_get_bracket_types(text.data(), n, types.data(), brackets.data());
    // The paragraph takes the direction of its first strong character
    // (left to right when it has none).
    FriBidiParType direction = FRIBIDI_PAR_ON;
    if (n > 0 && fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction, levels.data()) != 0) {
        for (size_t i = 0; i < text.size(); ++i) rtl_of_text[i] = (levels[i] & 1) != 0;
        fribidi_get_joining_types(text.data(), n, joining.data());
        fribidi_join_arabic(types.data(), n, levels.data(), joining.data());
        constexpr FriBidiFlags kFlags = FRIBIDI_FLAG_SHAPE_MIRRORING | FRIBIDI_FLAG_REORDER_NSM | FRIBIDI_FLAGS_ARABIC;
        fribidi_shape(kFlags, levels.data(), n, joining.data(), shaped.data());
        // Marks stay after their base in visual order (REORDER_NSM): a mark
        // is drawn over the glyph before it.
        if (fribidi_reorder_line(kFlags, types.data(), n, 0, direction, levels.data(), shaped.data(), order.data()) == 0) {
            shaped = text;  // out of memory: logical order, still on one line
            std::iota(order.begin(), order.end(), 0);
        }
    }

    DisplayText out;
    out.visual.reserve(logical.size() + 8);
    std::vector<int> visual_of_text(text.size(), -1);
    int drawn = 0;
    for (size_t v = 0; v < shaped.size(); ++v) {
        const char32_t c = shaped[v];
        if (is_invisible(c)) continue;
        visual_of_text[static_cast<size_t>(order[v])] = drawn++;
        append_utf8(out.visual, c);
    }
    out.visual_index.reserve(text_of_logical.size());
    out.rtl.reserve(text_of_logical.size());
    for (int t : text_of_logical) {
        out.visual_index.push_back(t < 0 ? -1 : visual_of_text[static_cast<size_t>(t)]);
        out.rtl.push_back(t >= 0 && rtl_of_text[static_cast<size_t>(t)]);
    }
    return out;
}

std::string_view display_text(std::string_view logical) {
    if (is_plain_ascii(logical)) return logical;
    return g_cache.get(logical);
}

size_t display_text_cache_size() { return g_cache.current.size() + g_cache.previous.size(); }

}  // namespace tolvaren
