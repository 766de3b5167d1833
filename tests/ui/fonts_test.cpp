// The font atlas: every symbol at every size, library characters added
// between frames, and no rebuild when nothing new arrives.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ui/fonts.h"
#include "ui/harness.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

bool has_glyph(float px, char32_t c) { return font_at(px)->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr; }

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
    EXPECT_NE(italic_font(), font_at(11.0f));  // an oblique face is installed here
}

TEST(Fonts, NewCharactersFromTheLibraryRebuildTheAtlasOnce) {
    Library lib;
    lib.app.append_track(Track{"/a", "音楽", "Ключ", "x", Duration{}, 1});  // there from the start
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(has_glyph(13.5f, U'音'));
    EXPECT_FALSE(has_glyph(13.5f, U'雨'));
    EXPECT_FALSE(update_fonts(lib.app));  // nothing new: no rebuild

    // A scan found a track; it is on screen from the next frame on, which
    // asks for its characters at once.
    lib.app.append_track(Track{"/b", "雨 🎸", "a", "b", Duration{}, 2});
    lib.app.refilter();
    ui.frame();
    EXPECT_TRUE(update_fonts(lib.app));
    EXPECT_TRUE(has_glyph(13.5f, U'雨'));
    EXPECT_TRUE(has_glyph(12.5f, U'🎸'));
    EXPECT_FALSE(update_fonts(lib.app));

    // Tracks not on screen (filtered out here) join with the next batch.
    lib.app.search = "zzz";
    lib.app.refilter();
    ui.frame();
    update_fonts(lib.app);
    lib.app.append_track(Track{"/c", "星", "a", "b", Duration{}, 3});
    ui.frame();
    EXPECT_FALSE(update_fonts(lib.app));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(update_fonts(lib.app));
    EXPECT_TRUE(has_glyph(13.5f, U'星'));

    // No installed font covers a private-use character: noted once, never rebuilt for.
    lib.app.search = "\U0010FFFD";
    EXPECT_FALSE(update_fonts(lib.app));

    // Typed text and a title changed in place (drawn in the list) are picked up too.
    lib.app.search = "日";
    EXPECT_TRUE(update_fonts(lib.app));
    EXPECT_TRUE(has_glyph(13.0f, U'日'));
    lib.app.search.clear();
    lib.app.refilter();
    lib.app.replace_track(0, Track{"/a", "月", "Ключ", "x", Duration{}, 1});
    ui.frame();
    EXPECT_TRUE(update_fonts(lib.app));
    EXPECT_TRUE(has_glyph(13.5f, U'月'));
}
