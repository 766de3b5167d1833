#include "ui/renderer.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui_impl_opengl3.h>

#include <array>
#include <cmath>
#include <vector>

#include "ui/fonts.h"
#include "ui/frame_loop.h"

namespace tolvaren {

namespace {

GLuint g_font_texture = 0;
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

void sync_font_texture() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (g_font_texture == 0) {
        // The back end makes a texture of its own (in RGBA) with its device
        // objects; this one replaces it.
        ImGui_ImplOpenGL3_CreateDeviceObjects();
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
    if (!remake && change.first >= change.end) return;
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
    force_redraw();
}

void release_font_texture() {
    if (g_font_texture == 0) return;
    glDeleteTextures(1, &g_font_texture);
    g_font_texture = 0;
    g_font_size[0] = g_font_size[1] = 0;
    ImGui::GetIO().Fonts->SetTexID(nullptr);
}

void render_frame(ImDrawData* draw_data) {
    premultiply_vertices(draw_data);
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

TextureApi opengl_textures() {
    TextureApi api;
    api.create = [](const std::string&, const uint8_t* rgba, uint32_t w, uint32_t h) -> std::optional<Texture> {
        GLuint id = 0;
        glGenTextures(1, &id);
        if (id == 0) return std::nullopt;
        upload(id, rgba, w, h);
        force_redraw();
        return Texture{reinterpret_cast<ImTextureID>(static_cast<intptr_t>(id)), w, h};
    };
    api.replace = [](Texture& texture, const uint8_t* rgba, uint32_t w, uint32_t h) {
        const auto id = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture.id));
        upload(id, rgba, w, h);
        texture.width = w;
        texture.height = h;
        force_redraw();
        return true;
    };
    api.release = [](const Texture& texture) {
        const auto id = static_cast<GLuint>(reinterpret_cast<intptr_t>(texture.id));
        glDeleteTextures(1, &id);
        force_redraw();
    };
    return api;
}

}  // namespace tolvaren
