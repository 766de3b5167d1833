// The keyboard: what the keys pressed in this frame ask for. The frame
// update carries the requests out (the transport's ones as its buttons do);
// the track list takes its own (focus, scrolling) from its state.
//
//   Space                play/pause        Ctrl+Left/Right   previous/next
//   Ctrl+Up/Down         volume ±5 %       Ctrl+F, "/"       focus the search field
//   Page Up/Down         a page of rows    Home/End          first/last rows
//   Escape               close a context menu
//   media keys           play/pause, next, previous, stop
//
// While a text field has the keyboard every key is typing, except the media
// keys, which type nothing.
#pragma once

#include <optional>

#include "ui/tracklist.h"

namespace tolvaren {

// One volume step of Ctrl+Up/Down.
inline constexpr float kVolumeStep = 0.05f;

struct KeyRequests {
    bool play_pause = false;
    bool next = false;
    bool previous = false;
    bool stop = false;
    int volume_steps = 0;  // up positive, down negative
    bool focus_search = false;
    std::optional<ListScroll> scroll;
    bool close_menus = false;

    bool any() const {
        return play_pause || next || previous || stop || volume_steps != 0 || focus_search || scroll || close_menus;
    }
};

// Reads this frame's key presses (held keys repeat for the volume and the
// page keys). A "/" that asks for the search field is taken from the typed
// characters, so the field does not receive it. UI thread, after NewFrame
// and before the panels are laid out.
KeyRequests read_key_requests();

// Closes the open context menus (Escape). UI thread, before the layout.
void close_menus();

}  // namespace tolvaren
