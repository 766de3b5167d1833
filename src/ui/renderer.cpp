#include "ui/renderer.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ui/fonts.h"

namespace tolvaren {

namespace {

GLuint g_font_texture = 0;
// A picture was made, replaced or released since the frame loop last asked.
bool g_textures_changed = false;
int g_font_size[2] = {0, 0};  // the texture's width and height
bool g_font_single_channel = false;

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double to_srgb(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

// premultiplied[a][c]: channel c at straight alpha a, premultiplied gamma-aware.
using Table = std::array<std::array<uint8_t, 256>, 256>;
const Table& table() {
    static const Table t = [] {
        Table out{};
        for (int a = 0; a < 256; ++a)
            for (int c = 0; c < 256; ++c)
                out[a][c] = static_cast<uint8_t>(std::lround(255.0 * to_srgb(to_linear(c / 255.0) * a / 255.0)));
        return out;
    }();
    return t;
}

void set_premultiplied_blending(const ImDrawList*, const ImDrawCmd*) {
    // Beyond OpenGL 1.1: looked up through SDL (Windows' opengl32 exports only 1.1).
    using BlendFuncSeparate = void(APIENTRY*)(GLenum, GLenum, GLenum, GLenum);
    static const auto blend_func_separate =
        reinterpret_cast<BlendFuncSeparate>(SDL_GL_GetProcAddress("glBlendFuncSeparate"));
    if (blend_func_separate != nullptr)
        blend_func_separate(GL_ONE, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    else
        glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

// RGBA rows premultiplied gamma-aware, for upload.
std::vector<uint8_t> premultiplied_pixels(const uint8_t* rgba, uint32_t w, uint32_t h) {
    const size_t n = static_cast<size_t>(w) * h * 4;
    std::vector<uint8_t> out(rgba, rgba + n);
    const Table& t = table();
    for (size_t i = 0; i < n; i += 4) {
        const uint8_t a = out[i + 3];
        if (a == 255) continue;
        out[i] = t[a][out[i]];
        out[i + 1] = t[a][out[i + 1]];
        out[i + 2] = t[a][out[i + 2]];
    }
    return out;
}

void upload(GLuint id, const uint8_t* rgba, uint32_t w, uint32_t h) {
    const std::vector<uint8_t> pixels = premultiplied_pixels(rgba, w, h);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, pixels.data());
}

}  // namespace

uint8_t premultiply_channel(uint8_t c, uint8_t a) noexcept { return table()[a][c]; }

ImU32 from_premultiplied(uint8_t r, uint8_t g, uint8_t b, uint8_t a) noexcept {
    if (a == 0) return IM_COL32(0, 0, 0, 0);
    auto straight = [&](uint8_t p) {
        // The straight value whose premultiplied form is closest to p.
        int best = 0;
        for (int c = 0; c < 256; ++c)
            if (std::abs(table()[a][c] - p) < std::abs(table()[a][best] - p)) best = c;
        return static_cast<unsigned>(best);
    };
    return IM_COL32(straight(r), straight(g), straight(b), a);
}

void premultiply_vertices(ImDrawData* draw_data) {
    const Table& t = table();
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        ImDrawList* list = draw_data->CmdLists[n];
        for (ImDrawVert& v : list->VtxBuffer) {
            const ImU32 c = v.col;
            const unsigned a = (c >> IM_COL32_A_SHIFT) & 0xFF;
            if (a == 255) continue;
            const auto& row = t[a];
            v.col = (static_cast<ImU32>(row[(c >> IM_COL32_R_SHIFT) & 0xFF]) << IM_COL32_R_SHIFT) |
                    (static_cast<ImU32>(row[(c >> IM_COL32_G_SHIFT) & 0xFF]) << IM_COL32_G_SHIFT) |
                    (static_cast<ImU32>(row[(c >> IM_COL32_B_SHIFT) & 0xFF]) << IM_COL32_B_SHIFT) |
                    (static_cast<ImU32>(a) << IM_COL32_A_SHIFT);
        }
    }
}

bool sync_font_texture() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (g_font_texture == 0) {
        // The back end makes a texture of its own (in RGBA) with its device
        // objects; this one replaces it. It is handed a single pixel to make
        // it from: turning the whole atlas into RGBA and uploading that took
        // half the time of making the device objects, for a texture dropped
        // at once.
        const int width = atlas->TexWidth, height = atlas->TexHeight;
        IM_FREE(atlas->TexPixelsRGBA32);
        atlas->TexPixelsRGBA32 = static_cast<unsigned int*>(IM_ALLOC(sizeof(unsigned int)));
        atlas->TexPixelsRGBA32[0] = 0;
        atlas->TexWidth = atlas->TexHeight = 1;
        ImGui_ImplOpenGL3_CreateDeviceObjects();
        atlas->TexWidth = width;
        atlas->TexHeight = height;
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        IM_FREE(atlas->TexPixelsRGBA32);
        atlas->TexPixelsRGBA32 = nullptr;
        glGenTextures(1, &g_font_texture);
        GLint major = 0, minor = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        glGetIntegerv(GL_MINOR_VERSION, &minor);
        g_font_single_channel = major > 3 || (major == 3 && minor >= 3);
    }
    atlas->SetTexID(reinterpret_cast<ImTextureID>(static_cast<intptr_t>(g_font_texture)));
    const AtlasChange change = take_atlas_change();
    const bool remake = change.resized || g_font_size[0] != atlas->TexWidth || g_font_size[1] != atlas->TexHeight;
    if (!remake && change.first >= change.end) return false;
    const int width = atlas->TexWidth;
    const int first = remake ? 0 : change.first;
    const int rows = remake ? atlas->TexHeight : change.end - change.first;
    const unsigned char* coverage = atlas->TexPixelsAlpha8 + static_cast<size_t>(first) * static_cast<size_t>(width);

    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, g_font_texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    if (remake) {
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        g_font_size[0] = width;
        g_font_size[1] = atlas->TexHeight;
    }
    if (g_font_single_channel) {
        // One byte a pixel, read as (c, c, c, c).
        if (remake) {
            const GLint swizzle[] = {GL_RED, GL_RED, GL_RED, GL_RED};
            glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, width, rows, 0, GL_RED, GL_UNSIGNED_BYTE, coverage);
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, rows, GL_RED, GL_UNSIGNED_BYTE, coverage);
        }
    } else {
        std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(rows) * 4);
        for (size_t i = 0; i < rgba.size() / 4; ++i) rgba[i * 4] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = rgba[i * 4 + 3] = coverage[i];
        if (remake) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
        else glTexSubImage2D(GL_TEXTURE_2D, 0, 0, first, width, rows, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    return true;
}

bool take_texture_changes() { return std::exchange(g_textures_changed, false); }

void release_font_texture() {
    if (g_font_texture == 0) return;
    glDeleteTextures(1, &g_font_texture);
    g_font_texture = 0;
    g_font_size[0] = g_font_size[1] = 0;
    ImGui::GetIO().Fonts->SetTexID(nullptr);
}

namespace {

// A clear that stands in for an opaque rectangle: the scissor box, in the
// framebuffer's pixels from its bottom left, and the colour.
struct FillClear {
    GLint x = 0, y = 0;
    GLsizei width = 0, height = 0;
    float r = 0, g = 0, b = 0;
};
// This frame's clears; a callback command finds its own by its index.
std::vector<FillClear> g_clears;

void clear_fill(const ImDrawList*, const ImDrawCmd* cmd) {
    const FillClear& c = g_clears[reinterpret_cast<uintptr_t>(cmd->UserCallbackData)];
    // The back end sets its own scissor box before the next command draws.
    glScissor(c.x, c.y, c.width, c.height);
    glClearColor(c.r, c.g, c.b, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

// Below this many pixels a rectangle is drawn as it is: the command split
// around a clear would cost more than the pixels.
constexpr long long kClearedFillPixels = 4096;

// The scissor box the back end gives a command (its own rounding), in the
// framebuffer's pixels from the bottom left.
PixelRect scissor_of(const ImVec4& clip, ImVec2 origin, ImVec2 scale, int fb_height) {
    const ImVec2 min((clip.x - origin.x) * scale.x, (clip.y - origin.y) * scale.y);
    const ImVec2 max((clip.z - origin.x) * scale.x, (clip.w - origin.y) * scale.y);
    if (max.x <= min.x || max.y <= min.y) return {};
    PixelRect r;
    r.x0 = static_cast<int>(min.x);
    r.y0 = static_cast<int>(static_cast<float>(fb_height) - max.y);
    r.x1 = r.x0 + static_cast<int>(max.x - min.x);
    r.y1 = r.y0 + static_cast<int>(max.y - min.y);
    return r;
}

}  // namespace

std::optional<OpaqueFill> opaque_fill(const ImDrawList& list, const ImDrawCmd& cmd, unsigned at, ImVec2 white_uv,
                                      ImVec2 origin, ImVec2 scale) {
    if (at + 6 > cmd.ElemCount) return std::nullopt;
    const ImDrawIdx* idx = list.IdxBuffer.Data + cmd.IdxOffset + at;
    // ImGui's rectangle: corners a, b, c, d clockwise from the top left, as
    // the triangles (a, b, c) and (a, c, d).
    const unsigned a = idx[0];
    if (idx[1] != a + 1 || idx[2] != a + 2 || idx[3] != a || idx[4] != a + 2 || idx[5] != a + 3) return std::nullopt;
    if (cmd.VtxOffset + a + 3 >= static_cast<unsigned>(list.VtxBuffer.Size)) return std::nullopt;
    const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset + a;
    for (int i = 0; i < 4; ++i)
        if (v[i].col != v[0].col || v[i].uv.x != white_uv.x || v[i].uv.y != white_uv.y) return std::nullopt;
    if (((v[0].col >> IM_COL32_A_SHIFT) & 0xFF) != 255) return std::nullopt;
    if (v[1].pos.y != v[0].pos.y || v[2].pos.x != v[1].pos.x || v[3].pos.y != v[2].pos.y || v[3].pos.x != v[0].pos.x)
        return std::nullopt;
    // Its pixels are exactly those inside it when its corners fall on pixel
    // corners; a rectangle that covers pixels in part is drawn as it is.
    const float x0 = (v[0].pos.x - origin.x) * scale.x, x1 = (v[2].pos.x - origin.x) * scale.x;
    const float y0 = (v[0].pos.y - origin.y) * scale.y, y1 = (v[2].pos.y - origin.y) * scale.y;
    for (float f : {x0, x1, y0, y1})
        if (f != std::floor(f) || std::fabs(f) > 1e7f) return std::nullopt;
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return OpaqueFill{PixelRect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1), static_cast<int>(y1)},
                      v[0].col};
}

size_t clear_opaque_fills(ImDrawData* draw_data) {
    g_clears.clear();
    const ImVec2 white_uv = ImGui::GetIO().Fonts->TexUvWhitePixel;
    const ImTextureID font = ImGui::GetIO().Fonts->TexID;
    const ImVec2 origin = draw_data->DisplayPos, scale = draw_data->FramebufferScale;
    const int fb_height = static_cast<int>(draw_data->DisplaySize.y * scale.y);
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        ImDrawList* list = draw_data->CmdLists[n];
        ImVector<ImDrawCmd> out;
        bool split = false;
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback != nullptr || cmd.TextureId != font) {
                out.push_back(cmd);
                continue;
            }
            const PixelRect scissor = scissor_of(cmd.ClipRect, origin, scale, fb_height);
            unsigned start = 0;
            for (unsigned at = 0; at + 6 <= cmd.ElemCount; at += 3) {
                const auto fill = opaque_fill(*list, cmd, at, white_uv, origin, scale);
                if (!fill || fill->rect.area() < kClearedFillPixels) continue;
                // The rectangle's pixels from the bottom left, within the
                // command's scissor box.
                PixelRect box{fill->rect.x0, fb_height - fill->rect.y1, fill->rect.x1, fb_height - fill->rect.y0};
                box = {std::max(box.x0, scissor.x0), std::max(box.y0, scissor.y0), std::min(box.x1, scissor.x1),
                       std::min(box.y1, scissor.y1)};
                if (at > start) {
                    ImDrawCmd before = cmd;
                    before.IdxOffset = cmd.IdxOffset + start;
                    before.ElemCount = at - start;
                    out.push_back(before);
                }
                if (!box.empty()) {
                    const ImU32 c = fill->colour;
                    g_clears.push_back(FillClear{box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0,
                                                 static_cast<float>((c >> IM_COL32_R_SHIFT) & 0xFF) / 255.0f,
                                                 static_cast<float>((c >> IM_COL32_G_SHIFT) & 0xFF) / 255.0f,
                                                 static_cast<float>((c >> IM_COL32_B_SHIFT) & 0xFF) / 255.0f});
                    ImDrawCmd clear = cmd;
                    clear.ElemCount = 0;
                    clear.UserCallback = clear_fill;
                    clear.UserCallbackData = reinterpret_cast<void*>(static_cast<uintptr_t>(g_clears.size() - 1));
                    out.push_back(clear);
                }
                start = at + 6;
                at += 3;  // and 3 more by the loop: past the rectangle
                split = true;
            }
            if (start == 0) {
                out.push_back(cmd);
            } else if (start < cmd.ElemCount) {
                ImDrawCmd after = cmd;
                after.IdxOffset = cmd.IdxOffset + start;
                after.ElemCount = cmd.ElemCount - start;
                out.push_back(after);
            }
        }
        if (split) list->CmdBuffer.swap(out);
    }
    return g_clears.size();
}

void render_frame(ImDrawData* draw_data, FillClears clears) {
    premultiply_vertices(draw_data);
    if (clears == FillClears::On) clear_opaque_fills(draw_data);
    // The back end sets straight-alpha blending once per frame; a callback at
    // the head of every list switches to premultiplied blending before the
    // list draws (the back end leaves the blend state alone after that).
    for (int n = 0; n < draw_data->CmdListsCount; ++n) {
        ImDrawList* list = draw_data->CmdLists[n];
        if (list->CmdBuffer.Size == 0) continue;
        ImDrawCmd head = list->CmdBuffer[0];
        head.UserCallback = set_premultiplied_blending;
        head.UserCallbackData = nullptr;
        head.ElemCount = 0;
        list->CmdBuffer.insert(list->CmdBuffer.begin(), head);
    }
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

namespace {

// The framebuffer object functions are past OpenGL 1.1, which is all some
// systems' GL libraries export: they are looked up at run time.
struct FramebufferApi {
    PFNGLGENFRAMEBUFFERSPROC gen = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC del = nullptr;
    PFNGLBINDFRAMEBUFFERPROC bind = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC attach = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC status = nullptr;
    PFNGLBLITFRAMEBUFFERPROC blit = nullptr;

    bool complete() const { return gen && del && bind && attach && status && blit; }
};

const FramebufferApi& framebuffer_api() {
    static const FramebufferApi api = [] {
        FramebufferApi a;
        a.gen = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glGenFramebuffers"));
        a.del = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(SDL_GL_GetProcAddress("glDeleteFramebuffers"));
        a.bind = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBindFramebuffer"));
        a.attach = reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(SDL_GL_GetProcAddress("glFramebufferTexture2D"));
        a.status = reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(SDL_GL_GetProcAddress("glCheckFramebufferStatus"));
        a.blit = reinterpret_cast<PFNGLBLITFRAMEBUFFERPROC>(SDL_GL_GetProcAddress("glBlitFramebuffer"));
        return a;
    }();
    return api;
}

// The offscreen copy of the window's pixels.
struct FrameTarget {
    GLuint framebuffer = 0;
    GLuint texture = 0;
    int width = 0, height = 0;
    bool failed = false;  // framebuffer objects do not work here
};
FrameTarget g_target;

// Makes the offscreen copy `width` x `height`; returns false when there is
// none. `fresh` tells that its pixels are undefined.
bool ensure_target(int width, int height, bool& fresh) {
    fresh = false;
    if (g_target.failed) return false;
    if (g_target.framebuffer != 0 && g_target.width == width && g_target.height == height) return true;
    const FramebufferApi& gl = framebuffer_api();
    if (!gl.complete()) {
        g_target.failed = true;
        return false;
    }
    release_frame_target();
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glGenTextures(1, &g_target.texture);
    glBindTexture(GL_TEXTURE_2D, g_target.texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    gl.gen(1, &g_target.framebuffer);
    gl.bind(GL_FRAMEBUFFER, g_target.framebuffer);
    gl.attach(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, g_target.texture, 0);
    const bool ok = gl.status(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl.bind(GL_FRAMEBUFFER, 0);
    if (!ok) {
        release_frame_target();
        g_target.failed = true;
        return false;
    }
    g_target.width = width;
    g_target.height = height;
    fresh = true;
    return true;
}

}  // namespace

void release_frame_target() {
    if (g_target.framebuffer != 0) framebuffer_api().del(1, &g_target.framebuffer);
    if (g_target.texture != 0) glDeleteTextures(1, &g_target.texture);
    g_target.framebuffer = g_target.texture = 0;
    g_target.width = g_target.height = 0;
}

void present_frame(ImDrawData* draw_data, const Damage& damage) {
    const ImVec2 scale = draw_data->FramebufferScale;
    const int width = static_cast<int>(draw_data->DisplaySize.x * scale.x);
    const int height = static_cast<int>(draw_data->DisplaySize.y * scale.y);
    if (width <= 0 || height <= 0) return;
    // The offscreen copy is made when a first frame can be drawn in part: a
    // window where nothing moves on its own never needs it.
    bool fresh = false;
    const bool offscreen =
        (g_target.framebuffer != 0 || damage.change == Change::Part) && ensure_target(width, height, fresh);
    // A partial frame needs the last frame's pixels, and clip rectangles that
    // land on whole pixels (a framebuffer scale of 1).
    const bool part = offscreen && !fresh && damage.change == Change::Part && scale.x == 1.0f && scale.y == 1.0f;
    const FramebufferApi& gl = framebuffer_api();
    if (offscreen) gl.bind(GL_FRAMEBUFFER, g_target.framebuffer);
    glViewport(0, 0, width, height);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    if (part) {
        const PixelRect& r = damage.rect;
        glEnable(GL_SCISSOR_TEST);
        glScissor(r.x0, height - r.y1, r.x1 - r.x0, r.y1 - r.y0);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
        // Every command draws inside the rectangle only; those outside it
        // get an empty clip and are skipped.
        const ImVec2 origin = draw_data->DisplayPos;
        const ImVec4 keep(origin.x + static_cast<float>(r.x0), origin.y + static_cast<float>(r.y0),
                          origin.x + static_cast<float>(r.x1), origin.y + static_cast<float>(r.y1));
        for (int n = 0; n < draw_data->CmdListsCount; ++n)
            for (ImDrawCmd& cmd : draw_data->CmdLists[n]->CmdBuffer) {
                cmd.ClipRect.x = std::max(cmd.ClipRect.x, keep.x);
                cmd.ClipRect.y = std::max(cmd.ClipRect.y, keep.y);
                cmd.ClipRect.z = std::min(cmd.ClipRect.z, keep.z);
                cmd.ClipRect.w = std::min(cmd.ClipRect.w, keep.w);
            }
    } else {
        glClear(GL_COLOR_BUFFER_BIT);
    }
    render_frame(draw_data);
    if (offscreen) {
        gl.bind(GL_READ_FRAMEBUFFER, g_target.framebuffer);
        gl.bind(GL_DRAW_FRAMEBUFFER, 0);
        gl.blit(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.bind(GL_FRAMEBUFFER, 0);
    }
}

TextureApi opengl_textures() {
    TextureApi api;
    api.create = [](const std::string&, const uint8_t* rgba, uint32_t w, uint32_t h) -> std::optional<Texture> {
        GLuint id = 0;
        glGenTextures(1, &id);
        if (id == 0) return std::nullopt;
        upload(id, rgba, w, h);
        g_textures_changed = true;
        return Texture{reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id)), w, h};
    };
    api.replace = [](Texture& texture, const uint8_t* rgba, uint32_t w, uint32_t h) {
        const auto id = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture.id));
        upload(id, rgba, w, h);
        texture.width = w;
        texture.height = h;
        g_textures_changed = true;
        return true;
    };
    api.release = [](const Texture& texture) {
        const auto id = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture.id));
        glDeleteTextures(1, &id);
        g_textures_changed = true;
    };
    return api;
}

}  // namespace tolvaren
