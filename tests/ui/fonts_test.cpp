// The font atlas: every symbol at every size, library characters added
// between frames, and no rebuild when nothing new arrives.
#include <gtest/gtest.h>

#include <chrono>

#include "ui/fonts.h"
#include "ui/harness.h"
#include "support/host.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

bool has_glyph(float px, char32_t c) { return font_at(px)->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr; }

// A clock the test steps by hand.
std::chrono::steady_clock::time_point g_now{};
std::chrono::steady_clock::time_point test_clock() { return g_now; }

// Centre of the ink of each pixel row of a glyph in the atlas, top to bottom.
std::vector<float> row_centres(const ImFontGlyph& g) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    const int x0 = static_cast<int>(g.U0 * w), x1 = static_cast<int>(g.U1 * w);
    const int y0 = static_cast<int>(g.V0 * h), y1 = static_cast<int>(g.V1 * h);
    std::vector<float> centres;
    for (int y = y0; y < y1; ++y) {
        float sum = 0, weighted = 0;
        for (int x = x0; x < x1; ++x) {
            sum += pixels[y * w + x];
            weighted += static_cast<float>(pixels[y * w + x]) * static_cast<float>(x - x0);
        }
        if (sum > 0) centres.push_back(weighted / sum);
    }
    return centres;
}

// How far a glyph's ink leans right from its bottom to its top, in pixels.
float lean(ImFont* font, char32_t c) {
    const ImFontGlyph* g = font->FindGlyphNoFallback(static_cast<ImWchar>(c));
    if (g == nullptr) return 0.0f;
    auto centres = row_centres(*g);
    if (centres.size() < 4) return 0.0f;
    return centres.front() - centres.back();
}

}  // namespace

TEST(Fonts, EverySymbolAtEverySize) {
    Library lib;
    UiHarness ui(lib.app);
    const std::u32string symbols = U"⌕⠿♪⇄⏮⏭▶⏸↻⟳▣✕✓✏🗑＋▸…🔇🔉🔊";
    for (float px : kFontSizes) {
        EXPECT_EQ(font_at(px)->FontSize, px);
        for (char32_t c : symbols) EXPECT_TRUE(has_glyph(px, c)) << px << " px U+" << std::hex << uint32_t(c);
        EXPECT_TRUE(has_glyph(px, U'A'));
    }
    for (char32_t c : std::u32string(U"ÄßΩЖ—")) EXPECT_TRUE(has_glyph(13.5f, c)) << std::hex << uint32_t(c);
    // The italic face really leans: the ink of an "l" or "I" is further right
    // at the top than at the bottom, while the upright face stands straight.
    for (char32_t c : {U'l', U'I'}) {
        EXPECT_GT(lean(italic_font(), c), 1.0f) << "italic " << static_cast<char>(c);
        EXPECT_LT(std::fabs(lean(font_at(11.0f), c)), 0.6f) << "upright " << static_cast<char>(c);
    }
}

TEST(Fonts, NewCharactersFromTheLibraryRebuildTheAtlasOnce) {
    set_font_clock(&test_clock);
    Library lib;
    lib.app.library.append(Track{native("/a"), "音楽", "Ключ", "x", Duration{}, 1});  // there from the start
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(has_glyph(13.5f, U'音'));
    EXPECT_FALSE(has_glyph(13.5f, U'雨'));
    EXPECT_FALSE(update_fonts());  // nothing new: no rebuild

    // A scan found a track; it is on screen from the next frame on, which
    // asks for its characters at once.
    lib.app.library.append(Track{native("/b"), "雨 🎸", "a", "b", Duration{}, 2});
    lib.app.refilter();
    ui.frame();
    EXPECT_TRUE(update_fonts());
    EXPECT_TRUE(has_glyph(13.5f, U'雨'));
    EXPECT_TRUE(has_glyph(12.5f, U'🎸'));
    EXPECT_FALSE(update_fonts());

    // Tracks not on screen (filtered out here) join with the next batch.
    lib.app.list.search = "zzz";
    lib.app.refilter();
    ui.frame();
    update_fonts();
    lib.app.library.append(Track{native("/c"), "星", "a", "b", Duration{}, 3});
    ui.frame();
    EXPECT_FALSE(update_fonts());
    g_now += std::chrono::milliseconds(999);
    EXPECT_FALSE(update_fonts());
    g_now += std::chrono::milliseconds(1);
    EXPECT_TRUE(update_fonts());
    EXPECT_TRUE(has_glyph(13.5f, U'星'));

    // No installed font covers a private-use character: noted once, never rebuilt for.
    lib.app.list.search = "\U0010FFFD";
    ui.frame();
    EXPECT_FALSE(update_fonts());

    // Typed text and a title changed in place (drawn in the list) are picked up too.
    lib.app.list.search = "日";
    ui.frame();
    EXPECT_TRUE(update_fonts());
    EXPECT_TRUE(has_glyph(13.0f, U'日'));
    lib.app.list.search.clear();
    lib.app.refilter();
    lib.app.library.replace(0, Track{native("/a"), "月", "Ключ", "x", Duration{}, 1});
    ui.frame();
    EXPECT_TRUE(update_fonts());
    EXPECT_TRUE(has_glyph(13.5f, U'月'));
    set_font_clock(nullptr);
}
