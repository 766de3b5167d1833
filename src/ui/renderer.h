// Drawing a frame with the OpenGL back end, and the pictures it draws.
//
// Colours follow one rule: a colour with straight alpha a is premultiplied
// the gamma-aware way (each channel to linear light, times a, back to sRGB)
// and blended as premultiplied (out = colour + background × (1 − a)).
// ImGui's own blending of straight alpha in sRGB makes translucent fills far
// too faint. Opaque colours come out exactly as given.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ui/damage.h"

namespace tolvaren {

// The gamma-aware premultiplied value of channel `c` at straight alpha `a`.
uint8_t premultiply_channel(uint8_t c, uint8_t a) noexcept;

// The straight colour that premultiplies to the given premultiplied one
// (for colours that are specified premultiplied).
ImU32 from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) noexcept;

// Converts every vertex colour of `draw_data` to its premultiplied form.
// Exposed for tests; render_frame does it.
void premultiply_vertices(ImDrawData* draw_data);

// Brings the font atlas's texture up to date: made at the atlas's size the
// first time and after the atlas was rebuilt, otherwise only the rows whose
// glyphs changed are uploaded. Glyphs are premultiplied white (their
// coverage in every channel). Returns whether any pixel of it changed: then
// the frame must reach the screen even if its draw commands are the same as
// the last. Before the first frame and after each frame's ImGui::Render, UI
// thread, with the OpenGL context current.
bool sync_font_texture();

// Whether a picture (opengl_textures) was made, replaced or released since
// the last call: as above, the next frame must reach the screen. UI thread.
bool take_texture_changes();

// Deletes the font atlas's texture (before the OpenGL context goes).
void release_font_texture();

// An opaque rectangle of one colour, in framebuffer pixels from the top left.
struct OpaqueFill {
    PixelRect rect;
    ImU32 colour = 0;
};

// Whether the triangles from index `at` of `cmd` are one of ImGui's filled
// rectangles, opaque, of one colour, untextured (the atlas's white pixel at
// `white_uv`) and with its corners on pixel corners: then exactly the pixels
// inside it take its colour. `origin` and `scale` are the draw data's
// display position and framebuffer scale. Exposed for tests.
std::optional<OpaqueFill> opaque_fill(const ImDrawList& list, const ImDrawCmd& cmd, unsigned at, ImVec2 white_uv,
                                      ImVec2 origin, ImVec2 scale);

// Splits the draw commands around every large opaque fill, which a command
// in its place clears instead of drawing: a software renderer clears pixels
// many times faster than it shades them, and a whole frame of this window
// is mostly such fills. The pixels that reach the screen are the same.
// Returns how many clears it left. render_frame does it; the clears need the
// OpenGL context.
size_t clear_opaque_fills(ImDrawData* draw_data);

// Renders ImGui's draw data into the current OpenGL context with the rule
// above. UI thread, after ImGui::Render. Tests may have the opaque fills
// drawn as they are, to compare.
enum class FillClears { On, Off };
void render_frame(ImDrawData* draw_data, FillClears clears = FillClears::On);

// Draws a frame into the window's back buffer, ready to be swapped. From the
// first Change::Part frame on, frames are drawn into an offscreen copy that
// outlives the swap: a Change::Part frame clears and redraws only its
// rectangle there, the rest stays from the frames before, and the copy goes
// to the back buffer in one blit. Before that, and without framebuffer
// objects, every frame is drawn whole, straight into the back buffer. UI
// thread, with the OpenGL context current.
void present_frame(ImDrawData* draw_data, const Damage& damage);

// Deletes the offscreen copy (before the OpenGL context goes).
void release_frame_target();

// A picture on the GPU.
struct Texture {
    ImTextureID id = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// What the application needs from the renderer for pictures: made from
// straight-alpha RGBA pixels (premultiplied on the way up), replaced in
// place, released. The OpenGL one draws; tests record the calls.
struct TextureApi {
    std::function<std::optional<Texture>(const std::string& name, const uint8_t* rgba, uint32_t w, uint32_t h)>
        create;
    std::function<bool(Texture& texture, const uint8_t* rgba, uint32_t w, uint32_t h)> replace;
    std::function<void(const Texture& texture)> release;
};

// Textures in the current OpenGL context: linear filtering, clamped to the
// edge, no mipmaps. Each change is noted for take_texture_changes.
TextureApi opengl_textures();

}  // namespace tolvaren
