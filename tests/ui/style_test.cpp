// The fixed look and the four screen areas.
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include <array>

#include "ui/harness.h"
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
