// The program's one fixed dark look: the palette every widget paints with,
// the ImGui style built from it, and the few pieces of that look ImGui has no
// setting for (popup shadows, the text field's stroke and cursor).
#pragma once

#include <imgui.h>

#include <string>

namespace tolvaren {

namespace palette {
inline constexpr ImU32 kAccent = IM_COL32(220, 80, 64, 255);
inline constexpr ImU32 kAccentHovered = IM_COL32(238, 100, 82, 255);
inline constexpr ImU32 kTextBright = IM_COL32(235, 235, 235, 255);
inline constexpr ImU32 kTextMuted = IM_COL32(128, 128, 128, 255);
inline constexpr ImU32 kCentralFill = IM_COL32(10, 10, 10, 255);
inline constexpr ImU32 kBottomBarFill = IM_COL32(13, 13, 13, 255);
inline constexpr ImU32 kSidePanelFill = IM_COL32(14, 14, 14, 255);
inline constexpr ImU32 kWindowFill = IM_COL32(17, 17, 17, 255);
inline constexpr ImU32 kRowHover = IM_COL32(22, 22, 22, 255);
inline constexpr ImU32 kSurface = IM_COL32(28, 28, 28, 255);
inline constexpr ImU32 kWhite = IM_COL32(255, 255, 255, 255);
// White at premultiplied (15, 15, 15, 15): the 1-px rules and borders. Given
// here as the straight colour the renderer premultiplies to exactly that.
inline constexpr ImU32 kHairline = IM_COL32(80, 80, 80, 15);
inline constexpr ImU32 kTextFieldFill = IM_COL32(6, 6, 6, 255);
inline constexpr ImU32 kSelectionFill = IM_COL32(220, 80, 64, 45);
inline constexpr ImU32 kTextCursor = IM_COL32(192, 222, 255, 255);
inline constexpr ImU32 kHyperlink = IM_COL32(90, 170, 255, 255);
inline constexpr ImU32 kWarning = IM_COL32(255, 143, 0, 255);
inline constexpr ImU32 kError = IM_COL32(255, 0, 0, 255);
// Muted grey at alpha 60: drag handles of rows that are not hovered.
inline constexpr ImU32 kHandleIdle = IM_COL32(128, 128, 128, 60);
}  // namespace palette

// The fill and stroke of a widget in one interaction state.
struct WidgetLook {
    ImU32 fill;
    ImU32 stroke_colour;
    float stroke_width;
    float expansion;  // how much larger the widget is drawn
};
namespace widget_look {
inline constexpr WidgetLook kInactive{IM_COL32(28, 28, 28, 255), IM_COL32(235, 235, 235, 255), 1.0f, 0.0f};
inline constexpr WidgetLook kHovered{IM_COL32(38, 38, 38, 255), IM_COL32(235, 235, 235, 255), 1.5f, 1.0f};
inline constexpr WidgetLook kActive{IM_COL32(220, 80, 64, 255), IM_COL32(255, 255, 255, 255), 2.0f, 1.0f};
}  // namespace widget_look

// Replaces the colours and shapes of the current context's style with the
// program's dark look (spacing and sizes not listed there are left alone).
// Called first thing in every frame, so the look stays fixed whatever
// changed the style before. UI thread, inside a frame or before the first.
void apply_visual_style();

// Paints the soft shadow of the current popup or menu window below and to the
// right of it. Call right after a successful BeginPopup/BeginMenu.
void paint_popup_shadow();

// A single-line text field bound to `text`, in the program's look: dark
// fill, an accent outline while it has focus, selection backed by the accent
// and a 2-px light-blue blinking cursor. Enter and Escape give up the focus
// and keep the text. `width` <= 0 takes the available width. Returns true in
// the frame the text changed.
bool text_field(const char* id, const char* hint, std::string& text, float width,
                ImGuiInputTextFlags flags = 0);

}  // namespace tolvaren
