#include "ui/shortcuts.h"

#include <SDL_scancode.h>
#include <imgui.h>

#include "ui/imgui_ext.h"

namespace tolvaren {

namespace {

bool pressed(ImGuiKey key, bool repeat = false) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), repeat); }

// Keys ImGui 1.86 has no name for, by their SDL scancode (the index of
// io.KeysDown the SDL back end fills).
bool pressed_scancode(SDL_Scancode code) { return ImGui::IsKeyPressed(static_cast<int>(code), false); }

// Takes a typed "/" out of this frame's characters; whether there was one.
bool take_typed_slash() {
    ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
    for (int i = 0; i < typed.Size; ++i) {
        if (typed[i] == '/') {
            typed.erase(typed.Data + i);
            return true;
        }
    }
    return false;
}

}  // namespace

KeyRequests read_key_requests() {
    KeyRequests r;
    // Media keys send no text: they work whatever has the keyboard.
    r.play_pause = pressed_scancode(SDL_SCANCODE_AUDIOPLAY);
    r.next = pressed_scancode(SDL_SCANCODE_AUDIONEXT);
    r.previous = pressed_scancode(SDL_SCANCODE_AUDIOPREV);
    r.stop = pressed_scancode(SDL_SCANCODE_AUDIOSTOP);
    if (imx::text_field_active()) return r;

    const ImGuiIO& io = ImGui::GetIO();
    const bool ctrl = io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
    const bool plain = !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
    if (plain && pressed(ImGuiKey_Space)) r.play_pause = true;
    if (ctrl && pressed(ImGuiKey_LeftArrow)) r.previous = true;
    if (ctrl && pressed(ImGuiKey_RightArrow)) r.next = true;
    if (ctrl && pressed(ImGuiKey_UpArrow, true)) ++r.volume_steps;
    if (ctrl && pressed(ImGuiKey_DownArrow, true)) --r.volume_steps;
    if (ctrl && pressed_scancode(SDL_SCANCODE_F)) r.focus_search = true;
    if (take_typed_slash()) r.focus_search = true;
    if (pressed(ImGuiKey_PageUp, true)) r.scroll = ListScroll::PageUp;
    if (pressed(ImGuiKey_PageDown, true)) r.scroll = ListScroll::PageDown;
    if (pressed(ImGuiKey_Home)) r.scroll = ListScroll::Top;
    if (pressed(ImGuiKey_End)) r.scroll = ListScroll::Bottom;
    if (pressed(ImGuiKey_Escape)) r.close_menus = true;
    return r;
}

void close_menus() { imx::close_popups(); }

}  // namespace tolvaren
