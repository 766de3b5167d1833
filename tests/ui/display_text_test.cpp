// Texts as drawn: visual order, Arabic joining, control characters, and the
// cache the screens look them up in.
#include <gtest/gtest.h>

#include <string>

#include "ui/display_text.h"

using namespace tolvaren;

namespace {

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

struct Case {
    const char* what;
    std::string logical;
    std::u32string visual;
};

}  // namespace

TEST(DisplayText, VisualFormOfEachKindOfText) {
    const Case cases[] = {
        {"Hebrew reads right to left", utf8(U"שלום"), U"םולש"},
        // Seen, lam + alef (one ligature), meem: joined forms, right to left.
        {"Arabic joins its letters", utf8(U"سلام"), U"\uFEE1\uFEFC\uFEB3"},
        {"numbers keep their order inside Hebrew", utf8(U"123 עברית 456"), U"456 תירבע 123"},
        {"a Hebrew word inside Latin", utf8(U"Hello שלום world"), U"Hello םולש world"},
        {"brackets mirror in a right-to-left run", utf8(U"(שלום)"), U"(םולש)"},
        {"an override reverses, and its controls vanish", utf8(U"\u202Eabc\u202C"), U"cba"},
        {"a newline is a space", "Line one\nLine two", U"Line one Line two"},
        {"CR LF is one space", "a\r\nb", U"a b"},
        {"tab and separators", utf8(U"a\tb\u2028c\u2029d\u0085e"), U"a b c d e"},
        {"ESC, BEL and a C1 control show as U+FFFD", utf8(U"\x1b[0m\x07x\u0090"), U"\uFFFD[0m\uFFFDx\uFFFD"},
        {"a malformed byte shows as U+FFFD", "a\xFF" "b", U"a\uFFFDb"},
        {"outside the BMP", utf8(U"a\U0001D11Eb"), U"a\U0001D11Eb"},
        {"Hangul", utf8(U"안녕하세요"), U"안녕하세요"},
        {"Thai keeps its marks after their bases", utf8(U"สวัสดี"), U"สวัสดี"},
        {"Devanagari", utf8(U"नमस्ते"), U"नमस्ते"},
        {"joiners and variation selectors vanish", utf8(U"\u2665\uFE0F a\u200Db"), U"\u2665 ab"},
        {"empty", "", U""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_display_text(c.logical).visual, utf8(c.visual)) << c.what;
        EXPECT_EQ(std::string(display_text(c.logical)), utf8(c.visual)) << c.what << " (cached)";
    }
}

TEST(DisplayText, MapsEachLogicalCharacterToWhereItIsDrawn) {
    // "ab" then Hebrew alef, bet: drawn "ab" + bet, alef.
    const DisplayText t = make_display_text(utf8(U"ab\u05D0\u05D1"));
    EXPECT_EQ(t.visual_index, (std::vector<int>{0, 1, 3, 2}));
    EXPECT_EQ(t.rtl, (std::vector<bool>{false, false, true, true}));
    // A lam-alef ligature is drawn where the alef stands; the lam and a
    // joiner show nothing of their own.
    const DisplayText lam_alef = make_display_text(utf8(U"\u0644\u0627\u200D"));
    EXPECT_EQ(lam_alef.visual, utf8(U"\uFEFB"));
    EXPECT_EQ(lam_alef.visual_index, (std::vector<int>{-1, 0, -1}));
    // CR LF: the LF is folded into the CR's space.
    EXPECT_EQ(make_display_text("a\r\nb").visual_index, (std::vector<int>{0, 1, -1, 2}));
}

TEST(DisplayText, CacheStaysBoundedAndAnswersTheSame) {
    const std::string hebrew = utf8(U"שיר ");
    for (int i = 0; i < 20000; ++i) display_text(hebrew + std::to_string(i));
    EXPECT_LE(display_text_cache_size(), 2u * 4096u);
    // A text looked up again after many others still reads the same.
    EXPECT_EQ(std::string(display_text(hebrew + "7")), "7 " + utf8(U"ריש"));
    // Plain ASCII is drawn as it is, without a copy.
    const std::string ascii = "Plain title (2024)";
    EXPECT_EQ(display_text(ascii).data(), ascii.data());
}
