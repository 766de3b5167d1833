// The fonts as the screens use them: every script's glyphs, drawn in visual
// order on one line; glyphs join the atlas when drawn, at the sizes that
// draw them; a full atlas makes room for what is on screen.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ui/display_text.h"
#include "util/text.h"
#include "ui/fonts.h"
#include "ui/harness.h"
#include "support/host.h"

using namespace tolvaren;
using tolvaren::testing::DrawnGlyph;
using tolvaren::testing::native;
using tolvaren::testing::TestApp;
using tolvaren::testing::UiHarness;

namespace {

bool has_glyph(float px, char32_t c) { return font_at(px)->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr; }

std::string utf8(std::u32string_view s) { return to_utf8(s); }

std::u32string chars_of(const std::vector<DrawnGlyph>& glyphs) {
    std::u32string out;
    for (const DrawnGlyph& g : glyphs) out += g.c;
    return out;
}

// Centre of the ink of each pixel row of a glyph in the atlas, top to bottom.
std::vector<float> row_centres(const ImFontGlyph& g) {
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    const int x0 = static_cast<int>(std::lround(g.U0 * static_cast<float>(w)));
    const int x1 = static_cast<int>(std::lround(g.U1 * static_cast<float>(w)));
    const int y0 = static_cast<int>(std::lround(g.V0 * static_cast<float>(h)));
    const int y1 = static_cast<int>(std::lround(g.V1 * static_cast<float>(h)));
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

// The glyphs drawn in the title cell of the row showing `title`.
std::vector<DrawnGlyph> title_glyphs(const UiHarness& ui, std::string_view title) {
    auto row = ui.find(title);
    if (!row) {
        ADD_FAILURE() << "no row titled " << title;
        return {};
    }
    // The title column starts 14 px into the row and ends well before 300 px.
    return ui.glyphs_in(ImVec2(row->min.x, row->min.y - 10.0f), ImVec2(row->min.x + 300.0f, row->max.y));
}

}  // namespace

TEST(Fonts, LibraryTextsDrawInVisualOrderOnOneLineInTheirRow) {
    struct Case {
        const char* what;
        std::u32string title;
        std::u32string drawn;  // glyphs left to right (spaces draw none)
    };
    const Case cases[] = {
        {"Hebrew", U"שלום", U"םולש"},
        {"Arabic, joined", U"سلام", U"\uFEE1\uFEFC\uFEB3"},
        {"numbers and Hebrew", U"123 עברית 456", U"456תירבע123"},
        {"Latin with a Hebrew word", U"Hello שלום world", U"Helloםולשworld"},
        {"a newline", U"Line one\nLine two", U"LineoneLinetwo"},
        {"ESC", U"Esc\x1b[0m", U"Esc\uFFFD[0m"},
        {"outside the BMP", U"a\U0001D11Eb", U"a\U0001D11Eb"},
        {"Hangul", U"안녕하세요", U"안녕하세요"},
        {"Thai", U"สวัสดี", U"สวัสดี"},
        {"Devanagari", U"नमस्ते", U"नमस्ते"},
    };
    std::vector<tolvaren::testing::TrackRow> rows;
    for (const Case& c : cases) rows.push_back({utf8(c.title), "Artist", "Album"});
    TestApp lib(rows);
    UiHarness ui(lib.app);
    ui.frames(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string title = utf8(c.title);
        const auto row = ui.find(title);
        ASSERT_TRUE(row.has_value());
        const std::vector<DrawnGlyph> glyphs = title_glyphs(ui, title);
        EXPECT_EQ(utf8(chars_of(glyphs)), utf8(c.drawn));
        for (const DrawnGlyph& g : glyphs) {
            // One line, inside the 42-px row.
            EXPECT_GE(g.min.y, row->min.y);
            EXPECT_LE(g.max.y, row->max.y);
            EXPECT_LT(g.max.y - row->min.y, 32.0f) << "below the first line";
        }
    }
    // U+1D11E advances by its own width: it overlaps neither neighbour.
    const auto clef = title_glyphs(ui, utf8(U"a\U0001D11Eb"));
    ASSERT_EQ(clef.size(), 3u);
    EXPECT_GE(clef[1].min.x, clef[0].max.x - 1.0f);
    EXPECT_GE(clef[2].min.x, clef[1].max.x - 1.0f);
    EXPECT_GT(clef[1].max.x - clef[1].min.x, 3.0f);
}

TEST(Fonts, LongRightToLeftTitleIsCutAtItsLogicalEnd) {
    // The "…" of a Hebrew title too long for its column stands at its left,
    // the title's first letter at the right.
    const std::string title = utf8(U"אבגד הוזח טיכל מנסע פצקר שת אבגד הוזח טיכל מנסע פצקר שת");
    TestApp lib({{title, "a", "b"}});
    UiHarness ui(lib.app);
    ui.frames(2);
    const auto glyphs = title_glyphs(ui, title);
    ASSERT_GT(glyphs.size(), 10u);
    EXPECT_EQ(glyphs.front().c, U'…');
    EXPECT_EQ(glyphs.back().c, U'א');
}

TEST(Fonts, TypedTextShowsAsDisplayed) {
    TestApp lib({{"x", "y", "z"}});
    UiHarness ui(lib.app);
    ui.frame();
    ui.click("Search tracks, artists, albums…");
    ui.type(utf8(U"ab שלום"));
    ui.frame();
    EXPECT_EQ(lib.app.list.search, utf8(U"ab שלום"));  // stored as typed
    const auto field = ui.find("Search tracks, artists, albums…");
    ASSERT_TRUE(field.has_value());
    EXPECT_EQ(chars_of(ui.glyphs_in(ImVec2(field->min.x, field->min.y - 4.0f), field->max)), U"abםולש");
}

TEST(Fonts, GlyphsJoinTheAtlasWhenDrawnAtTheSizesThatDrawThem) {
    TestApp lib({{"音楽", "Ключ", "Ωmega"}, {"雨", "x", "y"}});
    UiHarness ui(lib.app);
    // Before any frame: ASCII everywhere (ImGui's widgets draw it), the
    // symbols at the default size (its menus draw them), nothing else.
    EXPECT_TRUE(has_glyph(10.0f, U'A'));
    EXPECT_TRUE(has_glyph(12.5f, U'🗑'));
    EXPECT_FALSE(has_glyph(13.5f, U'音'));
    // The track "雨" is filtered out: its character never joins.
    lib.app.list.search = "音";
    lib.app.refilter();
    ui.frames(2);
    EXPECT_TRUE(has_glyph(13.5f, U'音'));   // the title's size
    EXPECT_TRUE(has_glyph(12.5f, U'К'));    // the artist's
    EXPECT_TRUE(has_glyph(12.5f, U'Ω'));    // the album's
    EXPECT_TRUE(has_glyph(13.0f, U'音'));   // typed in the 13-px search field
    EXPECT_FALSE(has_glyph(17.0f, U'音'));  // no text at 17 px
    EXPECT_FALSE(has_glyph(13.5f, U'雨'));
    EXPECT_FALSE(update_fonts());            // room to spare: nothing to do between frames

    // Every symbol the screens draw, at every size, once drawn.
    const std::u32string symbols = U"⌕⠿♪⇄⏮⏭▶⏸↻⟳▣✕✓✏🗑＋▸…🔇🔈🔉🔊";
    for (float px : kFontSizes) {
        ensure_glyphs(font_at(px), utf8(symbols));
        EXPECT_EQ(font_at(px)->FontSize, px);
        for (char32_t c : symbols) EXPECT_TRUE(has_glyph(px, c)) << px << " px U+" << std::hex << uint32_t(c);
    }
    // A character no installed font covers draws as U+FFFD.
    lib.app.list.search.clear();
    lib.app.refilter();
    lib.app.library.replace(0, Track{native("/m/0"), utf8(U"\U0010FFFD"), "a", "b", Duration{}, lib.app.tracks()[0].id});
    ui.frames(2);
    EXPECT_EQ(chars_of(title_glyphs(ui, utf8(U"\U0010FFFD"))), U"\uFFFD");
}

TEST(Fonts, ItalicFaceLeans) {
    TestApp lib;
    UiHarness ui(lib.app);
    // The ink of an "l" or "I" is further right at the top than at the
    // bottom, while the upright face stands straight.
    for (char32_t c : {U'l', U'I'}) {
        EXPECT_GT(lean(italic_font(), c), 1.0f) << "italic " << static_cast<char>(c);
        EXPECT_LT(std::fabs(lean(font_at(11.0f), c)), 0.6f) << "upright " << static_cast<char>(c);
    }
}

TEST(Fonts, FullAtlasMakesRoomForWhatIsOnScreen) {
    // Batches of tracks with characters never seen before, shown one batch
    // at a time through the search, until the atlas has no room left.
    TestApp lib;
    UiHarness ui(lib.app, ImVec2(1060.0f, 680.0f), FontOptions{128});
    char32_t next = 0x4E00;
    int64_t id = 1;
    auto show_new_batch = [&](int batch) {
        const std::string tag = "b" + std::to_string(batch) + "#";
        for (int t = 0; t < 12; ++t) {
            std::u32string title;
            for (int k = 0; k < 20; ++k) title += next++;
            lib.app.library.append(Track{native("/n/" + std::to_string(id)), tag + utf8(title), "a", "b", Duration{}, id});
            ++id;
        }
        lib.app.list.search = tag;
        lib.app.refilter();
        ui.frame();
        return tag;
    };
    const std::string first = show_new_batch(0);
    const char32_t first_char = 0x4E00;
    ASSERT_TRUE(has_glyph(13.5f, first_char));
    int batch = 1;
    while (!fonts_lacked_room() && batch < 200) show_new_batch(batch++);
    ASSERT_TRUE(fonts_lacked_room()) << "the atlas never filled";
    const char32_t last_batch_start = next - 12 * 20;

    ui.frame();  // update_fonts makes room, then the frame draws
    EXPECT_FALSE(fonts_lacked_room());
    for (char32_t c = last_batch_start; c < next; ++c)
        ASSERT_TRUE(has_glyph(13.5f, c)) << "on screen: U+" << std::hex << uint32_t(c);
    EXPECT_FALSE(has_glyph(13.5f, first_char)) << "long gone from the screen";
    for (const DrawnGlyph& g : ui.glyphs_in(ImVec2(0, 0), ImVec2(1060, 680))) EXPECT_NE(g.c, U'\uFFFD');
}

TEST(Fonts, AtlasGrowsWhenOneScreenNeedsMoreThanItHolds) {
    // A tall window full of distinct characters: more than the room left.
    std::vector<tolvaren::testing::TrackRow> rows;
    char32_t next = 0xAC00;  // Hangul syllables
    for (int t = 0; t < 90; ++t) {
        std::u32string title;
        for (int k = 0; k < 24; ++k) title += next++;
        rows.push_back({utf8(title), "a", "b"});
    }
    TestApp lib(rows);
    UiHarness ui(lib.app, ImVec2(1060.0f, 4000.0f), FontOptions{64});
    const int height = ImGui::GetIO().Fonts->TexHeight;
    for (int i = 0; i < 12 && (i < 2 || fonts_lacked_room()); ++i) ui.frame();
    EXPECT_FALSE(fonts_lacked_room());
    EXPECT_GT(ImGui::GetIO().Fonts->TexHeight, height);
    size_t drawn = 0;
    for (const DrawnGlyph& g : ui.glyphs_in(ImVec2(0, 0), ImVec2(1060, 4000))) {
        EXPECT_NE(g.c, U'\uFFFD');
        drawn += g.c >= 0xAC00 && g.c < next;
    }
    EXPECT_GT(drawn, 1000u);
}
