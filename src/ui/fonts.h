// The font atlas: the system's proportional font at every pixel size the
// screens use, with the installed fallback fonts (platform::font_faces) for
// every symbol the screens draw and every character of the library's texts
// that some installed font covers. The atlas holds only the characters in use, and is
// rebuilt between frames when new ones arrive.
#pragma once

#include <imgui.h>

#include <chrono>
#include <string_view>

namespace tolvaren {

// Every size (in pixels) the screens draw text at.
inline constexpr float kFontSizes[] = {10.0f, 10.5f, 11.0f, 12.0f, 12.5f, 13.0f, 13.5f,
                                       14.0f, 14.5f, 15.0f, 16.0f, 17.0f, 20.0f, 56.0f};

// Finds the font files and builds the current context's font atlas (the CPU
// side; the renderer makes the texture from it) with the characters noted so
// far. Without any usable font file ImGui's built-in font stands in at every
// size and false is returned. Before the first frame, UI thread.
bool setup_fonts();

// Between frames: when characters noted since the last build include one
// the atlas lacks and an installed font covers, rebuilds the atlas and
// returns true: the caller must then re-create the GPU texture. Otherwise
// changes nothing and returns false. Characters on screen (noted with
// note_text) are added at once; those only noted with note_library_text, at
// most once a second. Never between NewFrame and Render.
bool update_fonts();

// The font baked at `px` (the nearest baked size for other values). Before
// setup_fonts, ImGui's current font.
ImFont* font_at(float px);

// An 11-px italic face (the regular 11-px font when none is installed).
ImFont* italic_font();

// Notes the characters of a text about to be drawn (or typed), so that a
// character the atlas lacks is added before the next frame. Cheap for texts
// already known. May be called before setup_fonts.
void note_text(std::string_view text);

// Notes the characters of a text that may be drawn later (a library track
// not on screen yet): they join the atlas with the next batch.
void note_library_text(std::string_view text);

// The clock that spaces the batches (tests step it by hand).
using FontClock = std::chrono::steady_clock::time_point (*)();
void set_font_clock(FontClock clock);

// Forgets the atlas built by setup_fonts (before its context is destroyed).
void shutdown_fonts();

}  // namespace tolvaren
