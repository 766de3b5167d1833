// The four areas of the window, laid out outer areas first: the bottom bar
// across the whole width, the left sidebar, the optional right panel, then
// the central area in what remains. Each area is an ImGui window with its
// fill, margin and size; the caller draws the area's content between the
// matching begin_ and end_ calls.
#pragma once

#include <imgui.h>

namespace tolvaren {

class ScreenLayout {
public:
    // Starts from the main viewport's whole work area. Inside a frame.
    ScreenLayout();

    // Bottom bar: height is the larger of 80 px and what its content used in
    // the previous frame; 16 px margins left and right; a hairline along its
    // top edge.
    void begin_bottom_bar();
    void end_bottom_bar();

    // Left sidebar: 200 px wide at first, resizable by dragging its right
    // edge between 185 and 225 px; a hairline separates it from the rest.
    void begin_sidebar();
    void end_sidebar();

    // Right panel: fixed 260 px, framed by the hairline.
    void begin_right_panel();
    void end_right_panel();

    // Central area: the rest, 8-px margins on all sides.
    void begin_central();
    void end_central();

    // The area not yet given to a panel.
    ImVec2 remaining_min() const { return min_; }
    ImVec2 remaining_max() const { return max_; }

    // Logical pixels (ui/scale.h).
    static constexpr float kBottomBarMinHeight = 80.0f;
    static constexpr float kSidebarWidth = 200.0f;
    static constexpr float kSidebarMinWidth = 185.0f;
    static constexpr float kSidebarMaxWidth = 225.0f;
    static constexpr float kRightPanelWidth = 260.0f;
    static constexpr float kCentralMargin = 8.0f;

private:
    ImVec2 min_;
    ImVec2 max_;
    ImVec2 panel_min_;
    ImVec2 panel_max_;
    bool edge_hovered_ = false;
    bool edge_active_ = false;
};

}  // namespace tolvaren
