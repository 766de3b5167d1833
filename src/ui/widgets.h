// Small painting helpers and widgets shared by the panels: text placed by
// its left edge, right edge or centre and vertically centred on a line;
// explicit gaps; clickable texts; the icon button; the busy spinner and the
// program's slider. Every size and position they take is in physical
// pixels: callers pass dp() of the logical sizes (ui/scale.h). UI thread,
// inside a frame.
#pragma once

#include <imgui.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvaren {

enum class Align { Left, Right, Centre };

// `text` when it has at most n characters (code points), otherwise its first
// n - 1 characters and "…".
std::string truncate_chars(std::string_view text, size_t n);

// Whole seconds as "MM:SS" (minutes not capped: 3725 s reads "62:05").
std::string duration_text(uint64_t seconds);

// Paints a text at `px` on one line, vertically centred on y; x is its left
// edge, right edge or centre. The text is given in logical order and drawn
// as displayed (ui/display_text.h); missing glyphs join the atlas at once.
// With `clip` (min x, min y, max x, max y) what lies outside is cut away.
void paint_text(ImDrawList* dl, float px, float x, float y, ImU32 colour, std::string_view text,
                Align align = Align::Left, ImFont* font = nullptr, const ImVec4* clip = nullptr);

// The size of a text at `px` as paint_text draws it.
ImVec2 text_size(float px, std::string_view text, ImFont* font = nullptr);

// Vertical space of `h` px.
void space(float h);
// Horizontal space of `w` px in a row of height `h`; the next item follows on the same line.
void hspace(float w, float h);

// A text placed as one item in a row of the given height, vertically centred.
void row_text(float px, float row_height, ImU32 colour, std::string_view text, ImFont* font = nullptr);

// A text that reacts to clicks, with the pointing-hand cursor while hovered.
// `id` keeps it apart from other items. Returns whether it was clicked with
// the primary button.
bool clickable_text(const char* id, float px, float row_height, ImU32 colour, std::string_view text);

// A 26 × 26 px (logical) button: while hovered a disc of radius 13 in the surface
// colour, then the glyph centred in `colour` at `px`. Returns whether it was
// clicked with the primary button.
bool icon_button(const char* id, std::string_view glyph, ImU32 colour, float px);

// How a busy indicator moves. A job that runs for hours (a re-tag) ticks an
// eighth of a turn every kSlowSpinnerStep, so the window needs only two
// frames a second meanwhile; a short one (a scan) turns smoothly, once a
// second, at whatever rate the frames come.
enum class SpinnerPace { Smooth, Slow };
inline constexpr std::chrono::milliseconds kSlowSpinnerStep{500};

// A busy indicator `size` px square: an arc of two thirds of a circle.
void spinner(float size, SpinnerPace pace = SpinnerPace::Smooth);

// What the slider did this frame.
struct SliderResult {
    bool changed = false;    // the value moved this frame
    bool dragging = false;   // the pointer holds the handle (from the press on)
    bool released = false;   // the drag ended this frame
};

// A horizontal slider of `width` × `height` over [min, max] bound to
// `value`, without a value read-out, in the program's look: a thin rail in
// the inactive fill and a round handle in the fill and stroke of its
// interaction state; no trailing fill. A press on it starts a drag that
// moves the value with the pointer.
SliderResult slider(const char* id, float& value, float min, float max, float width, float height);

}  // namespace tolvaren
