// Small extensions of Dear ImGui that reach into its internal state
// (imgui_internal.h). Every such reach lives here, so an ImGui upgrade has
// one file to check. UI thread, inside a frame.
#pragma once

#include <imgui.h>

#include <optional>
#include <string>

namespace tolvaren {

inline ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }
inline ImVec2 operator-(ImVec2 a, ImVec2 b) { return ImVec2(a.x - b.x, a.y - b.y); }
inline ImVec2 operator*(ImVec2 a, float f) { return ImVec2(a.x * f, a.y * f); }

namespace imx {

// A float kept between frames in the storage of the window named `window`;
// `fallback` before the window exists or the value was stored.
float stored_float(const char* window, const char* key, float fallback);
// Stores a float in the current window's storage.
void store_float(const char* key, float value);

// Height the current window's content has used so far in this frame.
float used_content_height();

// The current window's outer and inner (inside scroll bars) rectangles.
void window_rect(ImVec2& min, ImVec2& max);
void inner_rect(ImVec2& min, ImVec2& max);

// The id of ImGui's last item.
ImGuiID last_item_id();

// The editing state of the text field `id` while it has the keyboard.
struct TextFieldEdit {
    float scroll_x = 0.0f;
    int cursor = 0;           // in characters
    float cursor_anim = 0.0f;  // seconds since the last edit (<= 0 right after typing)
};
std::optional<TextFieldEdit> active_text_field(ImGuiID id);

// Makes `text` the text a text field goes back to on Escape (ImGui reverts to
// what it held when it got the focus).
void set_text_field_revert_text(ImGuiID id, const std::string& text);

// Whether a text field has the keyboard (typing goes to it).
bool text_field_active();

// Closes every open popup (context menus and their sub-menus). Outside any
// popup, before the panels are laid out.
void close_popups();

// A sub-menu item whose label is painted as given, in `colour`, without the
// arrow ImGui would add after it (the label carries its own). Returns whether
// the sub-menu is open (then EndMenu must follow); `item_min` and `item_max`
// receive the item's rectangle.
bool begin_menu_painted(const char* label, ImU32 colour, ImVec2& item_min, ImVec2& item_max);

}  // namespace imx
}  // namespace tolvaren
