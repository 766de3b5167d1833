#include "ui/style.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "ui/display_text.h"
#include "ui/fonts.h"
#include "ui/imgui_ext.h"
#include "ui/scale.h"

namespace tolvaren {

namespace {

ImVec4 rgb(int r, int g, int b, int a = 255) {
    return ImVec4(static_cast<float>(r) / 255.0f, static_cast<float>(g) / 255.0f, static_cast<float>(b) / 255.0f,
                  static_cast<float>(a) / 255.0f);
}

// Popup shadow: offset (6, 10), blur 8, black at alpha 96.
const ImVec2 kShadowOffset(6.0f, 10.0f);
constexpr float kShadowBlur = 8.0f;
constexpr int kShadowAlpha = 96;

int resize_callback(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* text = static_cast<std::string*>(data->UserData);
        text->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = text->data();
    }
    return 0;
}

// Where the text cursor stands, in pixels from the left of the drawn text,
// when it is before logical character `cursor`: at the side of that
// character the text flows from (its left edge in left-to-right runs, its
// right edge in right-to-left ones), or past the character before it.
float cursor_x(const DisplayText& shown, int cursor, ImFont* font, float size) {
    // x of the left edge of each visual character, and of the end.
    std::vector<float> left{0.0f};
    const char* s = shown.visual.data();
    const char* end = s + shown.visual.size();
    while (s < end) {
        const char* next = s + 1;
        while (next < end && (static_cast<unsigned char>(*next) & 0xC0) == 0x80) ++next;
        left.push_back(left.back() + font->CalcTextSizeA(size, FLT_MAX, 0.0f, s, next).x);
        s = next;
    }
    const auto n = static_cast<int>(shown.visual_index.size());
    for (int k = std::clamp(cursor, 0, n); k < n; ++k) {
        const int v = shown.visual_index[static_cast<size_t>(k)];
        if (v >= 0) return shown.rtl[static_cast<size_t>(k)] ? left[static_cast<size_t>(v) + 1] : left[static_cast<size_t>(v)];
    }
    for (int k = std::min(cursor, n) - 1; k >= 0; --k) {
        const int v = shown.visual_index[static_cast<size_t>(k)];
        if (v >= 0) return shown.rtl[static_cast<size_t>(k)] ? left[static_cast<size_t>(v)] : left[static_cast<size_t>(v) + 1];
    }
    return 0.0f;
}

}  // namespace

void apply_visual_style() {
    ImGuiStyle& s = ImGui::GetStyle();
    ImGui::StyleColorsDark(&s);
    ImVec4* c = s.Colors;

    const ImVec4 accent = rgb(220, 80, 64);
    const ImVec4 bright = rgb(235, 235, 235);
    const ImVec4 muted = rgb(128, 128, 128);
    const ImVec4 hairline = ImGui::ColorConvertU32ToFloat4(palette::kHairline);
    const ImVec4 window = rgb(17, 17, 17);
    const ImVec4 none = rgb(0, 0, 0, 0);

    c[ImGuiCol_Text] = bright;
    c[ImGuiCol_TextDisabled] = muted;
    c[ImGuiCol_WindowBg] = window;
    c[ImGuiCol_ChildBg] = none;
    c[ImGuiCol_PopupBg] = window;
    c[ImGuiCol_MenuBarBg] = window;
    c[ImGuiCol_TitleBg] = window;
    c[ImGuiCol_TitleBgActive] = window;
    c[ImGuiCol_TitleBgCollapsed] = window;
    c[ImGuiCol_Border] = hairline;
    c[ImGuiCol_BorderShadow] = none;  // no window shadow
    // Text fields sit on the extreme background in every state.
    c[ImGuiCol_FrameBg] = rgb(6, 6, 6);
    c[ImGuiCol_FrameBgHovered] = rgb(6, 6, 6);
    c[ImGuiCol_FrameBgActive] = rgb(6, 6, 6);
    // Buttons use the weak fill of each state.
    c[ImGuiCol_Button] = rgb(60, 60, 60);
    c[ImGuiCol_ButtonHovered] = rgb(70, 70, 70);
    c[ImGuiCol_ButtonActive] = rgb(55, 55, 55);
    // Menu items and selectables: hovered, pressed, and an opened sub-menu.
    c[ImGuiCol_Header] = rgb(45, 45, 45);
    c[ImGuiCol_HeaderHovered] = rgb(70, 70, 70);
    c[ImGuiCol_HeaderActive] = rgb(55, 55, 55);
    c[ImGuiCol_CheckMark] = bright;
    c[ImGuiCol_SliderGrab] = bright;
    c[ImGuiCol_SliderGrabActive] = accent;
    c[ImGuiCol_Separator] = hairline;
    c[ImGuiCol_SeparatorHovered] = rgb(38, 38, 38);
    c[ImGuiCol_SeparatorActive] = accent;
    c[ImGuiCol_ResizeGrip] = none;
    c[ImGuiCol_ResizeGripHovered] = rgb(38, 38, 38);
    c[ImGuiCol_ResizeGripActive] = accent;
    c[ImGuiCol_ScrollbarBg] = none;
    c[ImGuiCol_ScrollbarGrab] = rgb(60, 60, 60);
    c[ImGuiCol_ScrollbarGrabHovered] = rgb(70, 70, 70);
    c[ImGuiCol_ScrollbarGrabActive] = accent;
    c[ImGuiCol_TextSelectedBg] = rgb(220, 80, 64, 45);
    c[ImGuiCol_DragDropTarget] = accent;
    c[ImGuiCol_NavHighlight] = accent;
    c[ImGuiCol_TableRowBgAlt] = none;  // striped tables off
    c[ImGuiCol_PlotHistogram] = accent;
    c[ImGuiCol_PlotLinesHovered] = accent;

    // Spacing, padding and corners: ImGui's defaults with the look's corners,
    // in logical pixels, then at the display's scale. Borders stay one
    // physical pixel (ScaleAllSizes leaves them).
    ImGuiStyle sized;
    sized.WindowRounding = 8.0f;
    sized.ChildRounding = 0.0f;
    sized.PopupRounding = 6.0f;
    sized.FrameRounding = 2.0f;
    sized.GrabRounding = 2.0f;
    sized.ScrollbarRounding = 2.0f;
    sized.TabRounding = 2.0f;
    if (ui_scale() != 1.0f) sized.ScaleAllSizes(ui_scale());
    s.WindowPadding = sized.WindowPadding;
    s.WindowRounding = sized.WindowRounding;
    s.WindowMinSize = sized.WindowMinSize;
    s.ChildRounding = sized.ChildRounding;
    s.PopupRounding = sized.PopupRounding;
    s.FramePadding = sized.FramePadding;
    s.FrameRounding = sized.FrameRounding;
    s.ItemSpacing = sized.ItemSpacing;
    s.ItemInnerSpacing = sized.ItemInnerSpacing;
    s.CellPadding = sized.CellPadding;
    s.TouchExtraPadding = sized.TouchExtraPadding;
    s.IndentSpacing = sized.IndentSpacing;
    s.ColumnsMinSpacing = sized.ColumnsMinSpacing;
    s.ScrollbarSize = sized.ScrollbarSize;
    s.ScrollbarRounding = sized.ScrollbarRounding;
    s.GrabMinSize = sized.GrabMinSize;
    s.GrabRounding = sized.GrabRounding;
    s.LogSliderDeadzone = sized.LogSliderDeadzone;
    s.TabRounding = sized.TabRounding;
    s.TabMinWidthForCloseButton = sized.TabMinWidthForCloseButton;
    s.DisplayWindowPadding = sized.DisplayWindowPadding;
    s.DisplaySafeAreaPadding = sized.DisplaySafeAreaPadding;
    s.MouseCursorScale = sized.MouseCursorScale;
    s.WindowBorderSize = 1.0f;
    s.ChildBorderSize = 0.0f;
    s.PopupBorderSize = 1.0f;
    s.FrameBorderSize = 0.0f;
    s.AntiAliasedLines = true;
    s.AntiAliasedFill = true;
}

void paint_popup_shadow() {
    ImVec2 min, max;
    imx::window_rect(min, max);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 offset(dp(kShadowOffset.x), dp(kShadowOffset.y));
    const float blur = dp(kShadowBlur);
    const ImVec2 shadow_min = min + offset;
    const ImVec2 shadow_max = max + offset;
    // The shadow shows only outside the popup itself: its right strip and
    // the strip below it. A few stacked, widening rectangles of low alpha
    // make the blur.
    const ImVec2 strips[2][2] = {
        {ImVec2(max.x, min.y), ImVec2(shadow_max.x + blur, shadow_max.y + blur)},
        {ImVec2(min.x, max.y), ImVec2(max.x, shadow_max.y + blur)},
    };
    constexpr int kLayers = 8;
    const ImU32 layer = IM_COL32(0, 0, 0, kShadowAlpha / kLayers);
    for (const auto& clip : strips) {
        dl->PushClipRect(clip[0], clip[1], false);
        for (int i = 0; i < kLayers; ++i) {
            float grow = blur * (static_cast<float>(i) / (kLayers - 1) - 0.5f);
            dl->AddRectFilled(shadow_min - ImVec2(grow, grow), shadow_max + ImVec2(grow, grow), layer,
                              ImGui::GetStyle().PopupRounding + std::max(0.0f, grow));
        }
        dl->PopClipRect();
    }
}

bool text_field(const char* id, const char* hint, std::string& text, float width, ImGuiInputTextFlags flags) {
    // Escape only gives up the focus and keeps the text (ImGui would revert
    // to the text from when the field got focus): make that text the current one.
    if (const ImGuiID field = ImGui::GetID(id);
        imx::active_text_field(field) && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
        imx::set_text_field_revert_text(field, text);
    ImGui::SetNextItemWidth(width > 0.0f ? width : -FLT_MIN);
    ImFont* font = ImGui::GetFont();
    const float size = ImGui::GetFontSize();
    // ImGui measures the text in logical order to scroll it and to place its
    // selection: it needs the glyphs of the characters as typed.
    ensure_glyphs(font, text);
    // ImGui's own text and cursor are drawn transparent; the text is painted
    // again below, as displayed, with the cursor of the program's look.
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    bool changed = ImGui::InputTextWithHint(id, hint, text.data(), text.capacity() + 1,
                                            flags | ImGuiInputTextFlags_CallbackResize, resize_callback, &text);
    ImGui::PopStyleColor();

    const ImGuiID item = imx::last_item_id();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const bool active = ImGui::IsItemActive();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiStyle& style = ImGui::GetStyle();
    const std::optional<imx::TextFieldEdit> state = active ? imx::active_text_field(item) : std::nullopt;

    const float scroll = state ? state->scroll_x : 0.0f;
    const ImVec2 text_pos(min.x + style.FramePadding.x - scroll, min.y + style.FramePadding.y);
    const ImVec4 clip(min.x + style.FramePadding.x, min.y, max.x - style.FramePadding.x, max.y);
    const DisplayText shown = make_display_text(text);
    ensure_glyphs(font, shown.visual);
    if (!shown.visual.empty())
        dl->AddText(font, size, text_pos, palette::kTextBright, shown.visual.data(),
                    shown.visual.data() + shown.visual.size(), 0.0f, &clip);
    if (state) {
        dl->AddRect(min, max, palette::kAccent, style.FrameRounding, 0, 1.0f);
        // Blinks 0.5 s on, 0.5 s off; solid right after typing (CursorAnim <= 0).
        const bool on = state->cursor_anim <= 0.0f || std::fmod(state->cursor_anim, 1.0f) <= 0.5f;
        if (on) {
            float x = text_pos.x + cursor_x(shown, state->cursor, font, size);
            x = std::floor(x) + 0.5f;
            dl->PushClipRect(ImVec2(clip.x - 1.0f, clip.y), ImVec2(clip.z + 1.0f, clip.w), true);
            dl->AddLine(ImVec2(x, text_pos.y), ImVec2(x, text_pos.y + size), palette::kTextCursor, dp(2.0f));
            dl->PopClipRect();
        }
    }
    return changed;
}

}  // namespace tolvaren
