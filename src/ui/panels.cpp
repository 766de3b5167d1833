/*
 * Cuts the main viewport's work area into ImGui windows, one panel at a time. Each begin_ call
 * places its window inside the rectangle from min_ to max_, and the matching end_ call closes it
 * and takes its space off that rectangle, so the order of calls decides the layout. The panel_min_
 * and panel_max_ corners are shared by all panels, so one pair must end before the next begins.
 * Bar height and sidebar width carry over between frames in the windows' own storage.
 */
#include "ui/panels.h"

#include <algorithm>

#include "ui/imgui_ext.h"
#include "ui/scale.h"
#include "ui/style.h"

namespace tolvaren {

namespace {

constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoNav;
// These names also find the stored sizes: stored_float looks the window up by the same string.
constexpr const char* kBottomBar = "##bottom_bar";
constexpr const char* kSidebar = "##sidebar";
constexpr const char* kRightPanel = "##right_panel";
constexpr const char* kCentral = "##central";
// Width of the grab zone along the sidebar's edge.
constexpr float kEdgeGrab = 6.0f;

void begin_panel(const char* name, ImVec2 min, ImVec2 max, ImU32 fill, ImVec2 padding, float border) {
    ImGui::SetNextWindowPos(min);
    ImGui::SetNextWindowSize(max - min);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, border);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::Begin(name, nullptr, kPanelFlags);
    // Begin has already taken these values; popping them here keeps them off child windows and
    // popups in the content.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor();
}

}  // namespace

ScreenLayout::ScreenLayout() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    min_ = vp->WorkPos;
    max_ = vp->WorkPos + vp->WorkSize;
}

void ScreenLayout::begin_bottom_bar() {
    // The stored height is in physical pixels and one frame old: at scale 1, content that used 96
    // px makes the bar 96 px high in the next frame, while 50 px leaves it at 80.
    const float height = std::max(dp(kBottomBarMinHeight), imx::stored_float(kBottomBar, "content_height", 0.0f));
    panel_min_ = ImVec2(min_.x, std::max(min_.y, max_.y - height));
    panel_max_ = max_;
    begin_panel(kBottomBar, panel_min_, panel_max_, palette::kBottomBarFill, ImVec2(dp(16.0f), 0.0f), 0.0f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PushClipRectFullScreen();
    dl->AddRectFilled(panel_min_, ImVec2(panel_max_.x, panel_min_.y + 1.0f), palette::kHairline);
    dl->PopClipRect();
}

void ScreenLayout::end_bottom_bar() {
    // Must run before End, while the bar is still the current window.
    imx::store_float("content_height", imx::used_content_height());
    ImGui::End();
    max_.y = panel_min_.y;
}

void ScreenLayout::begin_sidebar() {
    // The width is kept in logical pixels: it stays the same on a display
    // of another density.
    const float width = dp(
        std::clamp(imx::stored_float(kSidebar, "width", kSidebarWidth), kSidebarMinWidth, kSidebarMaxWidth));
    panel_min_ = min_;
    panel_max_ = ImVec2(std::min(max_.x, min_.x + width), max_.y);
    begin_panel(kSidebar, panel_min_, panel_max_, palette::kSidePanelFill, ImVec2(0.0f, 0.0f), 0.0f);
    // The grab zone along the edge comes first so that it wins the pointer
    // over the content that later spans the panel's width.
    const ImVec2 content_start = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(panel_max_.x - dp(kEdgeGrab), panel_min_.y));
    // InvisibleButton asserts on a zero size, hence at least 1 px of height.
    ImGui::InvisibleButton("##resize_edge", ImVec2(dp(kEdgeGrab), std::max(1.0f, panel_max_.y - panel_min_.y)));
    edge_hovered_ = ImGui::IsItemHovered();
    edge_active_ = ImGui::IsItemActive();
    if (edge_hovered_ || edge_active_) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    // A drag shows in the next frame, as this window is already sized. At scale 2 with the panel
    // at x = 0, a pointer at 420 stores 210, and one at 500 gives 250, clamped to 225.
    const float wanted = to_logical(edge_active_ ? ImGui::GetIO().MousePos.x - panel_min_.x : width);
    imx::store_float("width", std::clamp(wanted, kSidebarMinWidth, kSidebarMaxWidth));
    ImGui::SetCursorScreenPos(content_start);
}

void ScreenLayout::end_sidebar() {
    // The separator line, over whatever the content painted; it stays the
    // hairline while its edge is hovered or dragged (the cursor shows it).
    ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(panel_max_.x - 1.0f, panel_min_.y), panel_max_,
                                              palette::kHairline);
    ImGui::End();
    min_.x = panel_max_.x;
}

void ScreenLayout::begin_right_panel() {
    // With less than the panel's width left, it starts at min_.x and the central area gets no
    // width.
    panel_min_ = ImVec2(std::max(min_.x, max_.x - dp(kRightPanelWidth)), min_.y);
    panel_max_ = max_;
    begin_panel(kRightPanel, panel_min_, panel_max_, palette::kSidePanelFill, ImVec2(0.0f, 0.0f), 1.0f);
}

void ScreenLayout::end_right_panel() {
    ImGui::End();
    max_.x = panel_min_.x;
}

void ScreenLayout::begin_central() {
    panel_min_ = min_;
    panel_max_ = ImVec2(std::max(min_.x, max_.x), std::max(min_.y, max_.y));
    begin_panel(kCentral, panel_min_, panel_max_, palette::kCentralFill,
                ImVec2(dp(kCentralMargin), dp(kCentralMargin)), 0.0f);
}

void ScreenLayout::end_central() {
    ImGui::End();
    // Leaves the remaining area empty.
    min_ = max_;
}

}  // namespace tolvaren
