// The fixed look and the four screen areas.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <array>
#include <cfloat>
#include <cstdio>

#include "ui/fonts.h"
#include "ui/harness.h"
#include "ui/scale.h"
#include "ui/style.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

ImU32 colour(ImGuiCol c) { return ImGui::ColorConvertFloat4ToU32(ImGui::GetStyle().Colors[c]); }

// (min x, min y, max x, max y) of a panel window.
std::array<float, 4> area(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    if (w == nullptr) return {};
    return {w->Pos.x, w->Pos.y, w->Pos.x + w->Size.x, w->Pos.y + w->Size.y};
}

ImRect window_rect(const char* name) {
    ImGuiWindow* w = ImGui::FindWindowByName(name);
    return w != nullptr ? w->Rect() : ImRect();
}

}  // namespace

TEST(Style, LookIsTheSameWhateverStyleWasCurrent) {
    Library lib;
    UiHarness ui(lib.app);
    for (int variant = 0; variant < 2; ++variant) {
        if (variant == 0) ImGui::StyleColorsLight();
        else ImGui::StyleColorsClassic();
        ImGui::GetStyle().PopupRounding = 0.0f;
        ui.frame();
        const std::pair<ImGuiCol, ImU32> expected[] = {
            {ImGuiCol_Text, palette::kTextBright},
            {ImGuiCol_TextDisabled, palette::kTextMuted},
            {ImGuiCol_WindowBg, palette::kWindowFill},
            {ImGuiCol_PopupBg, palette::kWindowFill},
            {ImGuiCol_Separator, palette::kHairline},
            {ImGuiCol_Border, palette::kHairline},
            {ImGuiCol_FrameBg, palette::kTextFieldFill},
            {ImGuiCol_TextSelectedBg, palette::kSelectionFill},
            {ImGuiCol_Button, IM_COL32(60, 60, 60, 255)},
            {ImGuiCol_ButtonHovered, IM_COL32(70, 70, 70, 255)},
        };
        for (auto [c, want] : expected) EXPECT_EQ(colour(c), want) << ImGui::GetStyleColorName(c);
        EXPECT_EQ(ImGui::GetStyle().PopupRounding, 6.0f);
        EXPECT_EQ(ImGui::GetStyle().WindowRounding, 8.0f);
    }
}

TEST(Panels, AreasAndTheSidebarEdge) {
    Library lib;
    UiHarness ui(lib.app);
    ui.frames(2);
    using A = std::array<float, 4>;
    // The bar settles at its sections' 88 px.
    EXPECT_EQ(area("##bottom_bar"), (A{0, 592, 1060, 680}));
    EXPECT_EQ(area("##sidebar"), (A{0, 0, 200, 592}));
    EXPECT_EQ(area("##central"), (A{200, 0, 1060, 592}));

    lib.app.now_playing_open = true;
    ui.frame();
    EXPECT_EQ(area("##right_panel"), (A{800, 0, 1060, 592}));
    EXPECT_EQ(area("##central"), (A{200, 0, 800, 592}));
    lib.app.now_playing_open = false;

    // Dragging the edge resizes within 185..225 px; the width then stays.
    const std::pair<float, float> drags[] = {{400, 225}, {0, 185}, {210, 210}};
    for (auto [to, width] : drags) {
        const float edge = window_rect("##sidebar").Max.x - 2.0f;
        ui.drag_to(ImVec2(edge, 300), ImVec2(to, 300));
        ui.release();
        ui.frame();
        EXPECT_EQ(window_rect("##sidebar").GetWidth(), width) << "dragged to " << to;
        EXPECT_EQ(window_rect("##central").Min.x, width);
    }
}

// The same screen at 100 % and at 150 %: every area and row 1.5 times as
// large, and text drawn with fonts rasterised at 1.5 times the size (glyph
// quads as large as their rectangles in the atlas: not a stretched bitmap).
TEST(Scale, LayoutAndFontsAtOneAndAHalf) {
    struct Measured {
        std::array<float, 4> sidebar, bottom_bar, right_panel;
        float row_height = 0;
        float font_size = 0;
        float text_width = 0;   // "Blue Road" at the title's size
        float glyph_height = 0; // 'H' in the atlas
    };
    auto measure = [](float scale) {
        set_ui_scale(scale);
        Library lib({{"Blue Road", "Echo City", "Night Fire"}});
        UiHarness ui(lib.app, ImVec2(1060.0f * scale, 680.0f * scale));
        ui.frames(2);
        lib.app.now_playing_open = true;
        ui.frame();
        Measured m;
        m.sidebar = area("##sidebar");
        m.bottom_bar = area("##bottom_bar");
        m.right_panel = area("##right_panel");
        const auto row = ui.find("Blue Road");
        EXPECT_TRUE(row.has_value());
        if (row) m.row_height = row->max.y - row->min.y;
        ImFont* title = font_at(dp(13.5f));
        m.font_size = title->FontSize;
        m.text_width = title->CalcTextSizeA(title->FontSize, FLT_MAX, 0.0f, "Blue Road").x;
        const ImFontGlyph* h = title->FindGlyph('H');
        int w = 0, hh = 0;
        unsigned char* pixels = nullptr;
        ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&pixels, &w, &hh);
        // The quad on screen is the glyph's rectangle in the atlas, texel for texel.
        EXPECT_FLOAT_EQ(h->X1 - h->X0, (h->U1 - h->U0) * static_cast<float>(w)) << "scale " << scale;
        EXPECT_FLOAT_EQ(h->Y1 - h->Y0, (h->V1 - h->V0) * static_cast<float>(hh)) << "scale " << scale;
        m.glyph_height = h->Y1 - h->Y0;
        set_ui_scale(1.0f);
        return m;
    };
    const Measured one = measure(1.0f);
    const Measured big = measure(1.5f);
    using A = std::array<float, 4>;
    auto times = [](const A& a, float k) { return A{a[0] * k, a[1] * k, a[2] * k, a[3] * k}; };
    EXPECT_EQ(one.sidebar, (A{0, 0, 200, 592}));
    EXPECT_EQ(big.sidebar, times(one.sidebar, 1.5f));
    EXPECT_EQ(big.bottom_bar, times(one.bottom_bar, 1.5f));
    EXPECT_EQ(big.right_panel, times(one.right_panel, 1.5f));
    EXPECT_EQ(big.row_height, 1.5f * one.row_height);
    EXPECT_EQ(one.font_size, 13.5f);
    EXPECT_EQ(big.font_size, 20.25f);
    // Hinting puts each size's letter heights on whole pixels (9 px for
    // 8.4, 12 for 12.7 with DejaVu): the glyphs match 1.5 times the 100 %
    // ones to that rounding at each size, never as a stretched 100 % bitmap
    // (whose glyphs would keep their size).
    EXPECT_NEAR(big.glyph_height, 1.5f * one.glyph_height, 2.0f);
    EXPECT_NEAR(big.text_width, 1.5f * one.text_width, 0.1f * 1.5f * one.text_width);
    std::printf("'H': %.0f -> %.0f px; \"Blue Road\": %.1f -> %.1f px\n", one.glyph_height, big.glyph_height,
                one.text_width, big.text_width);
}

// A change of scale between frames rasterises the fonts anew at the next
// update (the window moved to a monitor of another density).
TEST(Scale, ChangeRebuildsTheFonts) {
    Library lib;
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_FALSE(update_fonts());
    set_ui_scale(1.25f);
    EXPECT_TRUE(update_fonts());
    EXPECT_EQ(font_at(dp(16.0f))->FontSize, 20.0f);
    EXPECT_EQ(ImGui::GetIO().FontDefault->FontSize, 12.5f * 1.25f);
    ui.frame();
    set_ui_scale(1.0f);
    EXPECT_TRUE(update_fonts());
    EXPECT_EQ(font_at(16.0f)->FontSize, 16.0f);
}
