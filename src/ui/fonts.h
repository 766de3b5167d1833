// The fonts: the system's proportional font at every pixel size the screens
// use, with the installed fallback fonts (platform::font_faces) for
// characters it lacks.
// One atlas texture holds the glyphs, but only of characters drawn, at the
// sizes that draw them: the text helpers add a missing glyph the moment
// they draw it (FreeType renders it into free room of the atlas). When the
// room is used up, the added glyphs are dropped between frames and the next
// frame adds those on screen again. Font files are opened once each, by
// FreeType, which maps them rather than copying them.
#pragma once

#include <imgui.h>

#include <cfloat>
#include <cstddef>
#include <string_view>

namespace tolvaren {

// Every size (in logical pixels) the screens draw text at. Each is
// rasterised at its size times the display scale (ui/scale.h).
inline constexpr float kFontSizes[] = {10.0f, 10.5f, 11.0f, 12.0f, 12.5f, 13.0f, 13.5f,
                                       14.0f, 14.5f, 15.0f, 16.0f, 17.0f, 20.0f, 56.0f};

struct FontOptions {
    // Rows of the atlas (1024 px wide) kept free for glyphs drawn while
    // running (besides those kept from the start); doubled when one frame
    // needs more. Tests make it small to see it fill.
    int room_rows = 1024;
};

// Finds the font files and builds the current context's font atlas at the
// current display scale with the glyphs ImGui's own widgets may draw (ASCII
// and "…" at every size, the interface symbols at the default size). Without any usable font file
// ImGui's built-in font stands in at every size and false is returned.
// Before the first frame, UI thread.
bool setup_fonts(FontOptions options = {});

// Starts finding the installed font files on a thread of its own, for the
// next setup_fonts to take: a start makes its window meanwhile (the system's
// font list takes a few ms to a few tens of ms to read and sort). Optional;
// before setup_fonts, on the thread that calls it.
void find_fonts_early();

// Between frames (never between NewFrame and Render): when the display
// scale changed since the atlas was built, builds it anew at the new scale
// and returns true. Otherwise, when the last frame
// found no room for a glyph, drops the glyphs added since the build (or, when
// the frame right after such a drop ran out of room again, makes the atlas
// taller) and returns true: that frame drew some characters as blanks and
// should be drawn again. Otherwise changes nothing and returns false.
bool update_fonts();

// Whether a glyph was left out for lack of room since the last update_fonts.
bool fonts_lacked_room();

// The font baked at `px` physical pixels, dp() of one of kFontSizes (the
// nearest size for other values). Before setup_fonts, ImGui's current font.
ImFont* font_at(float px);

// An 11-px (logical) italic face (the regular face slanted when no italic file is
// installed).
ImFont* italic_font();

// Makes sure `font` (from font_at or italic_font) holds a glyph for every
// character of `visual` (text in drawing order, see ui/display_text.h) that
// an installed font covers, adding the missing ones at once. With a
// `max_width` (in the font's own pixels) it stops at the first character
// that ends beyond it: the rest would be clipped. Returns the length in
// bytes of the part handled (all of `visual` without a limit). Characters no
// font covers are drawn as U+FFFD. Inside or outside a frame, UI thread.
size_t ensure_glyphs(ImFont* font, std::string_view visual, float max_width = FLT_MAX);

// Makes sure the default font, which ImGui's own widgets (menus, text
// fields) draw with, holds the glyphs of `text` (logical order) as it is
// displayed. Does nothing before setup_fonts. UI thread.
void note_text(std::string_view text);

// Atlas rows whose pixels changed since the last call: [first, end). Empty
// (first == end) when none did. After a build it is the whole atlas, and
// `resized` says the texture must be made anew at the atlas's size.
struct AtlasChange {
    int first = 0;
    int end = 0;
    bool resized = false;
};
AtlasChange take_atlas_change();

// Forgets the atlas built by setup_fonts (before its context is destroyed).
void shutdown_fonts();

}  // namespace tolvaren
