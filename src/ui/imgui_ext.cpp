/*
 * Reads and writes ImGui's internal window, text-field and popup state for the panels and widgets.
 * Floats are stored through the current window but read back by window name, so a panel can learn
 * its size before its Begin. The text-field helpers go through ImGui's single input-text state and
 * do nothing for a field that does not own it.
 */
#include "ui/imgui_ext.h"

#include <imgui_internal.h>

#include <cstring>

namespace tolvaren::imx {

float stored_float(const char* window, const char* key, float fallback) {
    ImGuiWindow* w = ImGui::FindWindowByName(window);
    return w != nullptr ? w->StateStorage.GetFloat(ImHashStr(key), fallback) : fallback;
}

// The key is hashed without the ID stack, as in stored_float, so IDs pushed by the caller don't
// matter.
void store_float(const char* key, float value) { ImGui::GetStateStorage()->SetFloat(ImHashStr(key), value); }

float used_content_height() {
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    return w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
}

void window_rect(ImVec2& min, ImVec2& max) {
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    min = w->Rect().Min;
    max = w->Rect().Max;
}

void inner_rect(ImVec2& min, ImVec2& max) {
    const ImGuiWindow* w = ImGui::GetCurrentWindow();
    min = w->InnerRect.Min;
    max = w->InnerRect.Max;
}

ImGuiID last_item_id() { return ImGui::GetItemID(); }

std::optional<TextFieldEdit> active_text_field(ImGuiID id) {
    ImGuiInputTextState* st = ImGui::GetInputTextState(id);
    if (st == nullptr || ImGui::GetActiveID() != id) return std::nullopt;
    return TextFieldEdit{st->ScrollX, st->Stb.cursor, st->CursorAnim};
}

void set_text_field_revert_text(ImGuiID id, const std::string& text) {
    ImGuiInputTextState* st = ImGui::GetInputTextState(id);
    if (st == nullptr) return;
    // One byte more than the text, for the terminating zero.
    st->InitialTextA.resize(static_cast<int>(text.size()) + 1);
    std::memcpy(st->InitialTextA.Data, text.c_str(), text.size() + 1);
}

bool text_field_active() {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // With nothing active both IDs can be 0, which must not count as a match.
    return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

void close_popups() {
    // ClosePopupToLevel asserts that the level lies below the stack's size, so an empty stack must
    // not reach it.
    if (ImGui::GetCurrentContext()->OpenPopupStack.Size > 0) ImGui::ClosePopupToLevel(0, true);
}

bool begin_menu_painted(const char* label, ImU32 colour, ImVec2& item_min, ImVec2& item_max) {
    ImGuiWindow* parent = ImGui::GetCurrentWindow();
    const ImVec2 start = parent->DC.CursorPos;
    const ImVec2 label_pos(start.x, start.y + parent->DC.CurrLineTextBaseOffset);
    // BeginMenu still lays out and handles the item, but its label and arrow come out transparent.
    ImGui::PushStyleColor(ImGuiCol_Text, IM_COL32(0, 0, 0, 0));
    const bool open = ImGui::BeginMenu(label);
    ImGui::PopStyleColor();
    parent->DrawList->AddText(label_pos, colour, label);
    // Once open, the sub-menu is ImGui's current window: the label's line is
    // the parent's last one, from where it started to the menu's right edge.
    item_min = start;
    item_max = ImVec2(parent->WorkRect.Max.x, start.y + parent->DC.PrevLineSize.y);
    return open;
}

}  // namespace tolvaren::imx
