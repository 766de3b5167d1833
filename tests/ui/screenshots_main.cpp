// Renders the window with the real OpenGL renderer (under Xvfb in the tests)
// in a set of states: the library with a playing track and a hovered row, a
// row's menu with its sub-menu, the queue, a playlist while a row is
// dragged, a playlist being searched, typing into the search field, and the
// right panel open. Writes one
// PNG per state into the folder given and checks a few pixels of each:
// panel fills, the accent of the playing title, the drop line. With a SCALE
// (1.5: a display at 150 %) everything is laid out and drawn at that scale,
// in a window as much larger, and checked at the scaled places.
//
//   ui_screenshots OUT_DIR [SCALE]
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/host.h"
#include "support/temp_dir.h"
#include "ui/fonts.h"
#include "ui/harness.h"
#include "ui/renderer.h"
#include "ui/scale.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::TempDir;
using tolvaren::testing::UiHarness;

namespace {

// The window's size: 1060 x 680 logical pixels at the display scale.
int g_width = 1060;
int g_height = 680;

// A logical length at the display scale, as the screens lay it out.
float px(float logical) { return dp(logical); }
int ipx(float logical) { return static_cast<int>(dp(logical)); }

struct Image {
    std::vector<unsigned char> rgb;  // top row first
    std::array<int, 3> at(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<size_t>(y) * g_width + static_cast<size_t>(x)) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Draws one more frame (with a texture of the current atlas, which the
// harness may have rebuilt) and reads it back.
Image capture(UiHarness& ui) {
    sync_font_texture();
    ui.frame();
    sync_font_texture();  // glyphs the frame added
    glViewport(0, 0, g_width, g_height);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImDrawData* dd = ImGui::GetDrawData();
    render_frame(dd);
    glFinish();
    Image img;
    img.rgb.resize(static_cast<size_t>(g_width) * g_height * 3);
    std::vector<unsigned char> rgba(static_cast<size_t>(g_width) * g_height * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, g_width, g_height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // GL's rows run bottom to top.
    for (int y = 0; y < g_height; ++y)
        for (int x = 0; x < g_width; ++x)
            for (int c = 0; c < 3; ++c)
                img.rgb[(static_cast<size_t>(y) * g_width + x) * 3 + c] =
                    rgba[(static_cast<size_t>(g_height - 1 - y) * g_width + x) * 4 + c];
    return img;
}

int g_failures = 0;

void expect_pixel(const Image& img, const char* shot, int x, int y, std::array<int, 3> want, int tolerance = 2) {
    auto got = img.at(x, y);
    for (int i = 0; i < 3; ++i) {
        if (std::abs(got[i] - want[i]) > tolerance) {
            std::fprintf(stderr, "%s: pixel (%d, %d) is (%d, %d, %d), expected (%d, %d, %d)\n", shot, x, y, got[0],
                         got[1], got[2], want[0], want[1], want[2]);
            ++g_failures;
            return;
        }
    }
}

// True when some pixel of the rectangle is close to `want`.
bool any_pixel(const Image& img, int x0, int y0, int x1, int y1, std::array<int, 3> want, int tolerance = 12) {
    for (int y = std::max(0, y0); y < std::min(g_height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(g_width, x1); ++x) {
            auto p = img.at(x, y);
            if (std::abs(p[0] - want[0]) <= tolerance && std::abs(p[1] - want[1]) <= tolerance &&
                std::abs(p[2] - want[2]) <= tolerance)
                return true;
        }
    return false;
}

void expect_any(const Image& img, const char* shot, const char* what, ImVec2 min, ImVec2 max,
                std::array<int, 3> want, int tolerance = 12) {
    if (!any_pixel(img, int(min.x), int(min.y), int(max.x), int(max.y), want, tolerance)) {
        std::fprintf(stderr, "%s: no %s pixel in (%g, %g)-(%g, %g)\n", shot, what, min.x, min.y, max.x, max.y);
        ++g_failures;
    }
}

void save(const Image& img, const std::filesystem::path& file) {
    stbi_write_png(file.c_str(), g_width, g_height, 3, img.rgb.data(), g_width * 3);
}

LibraryDb make_library(const TempDir& dir) {
    LibraryDb db = std::move(LibraryDb::open(dir / "library.db").value());
    struct Row {
        const char* title;
        const char* artist;
        const char* album;
        uint64_t secs;
    };
    const Row rows[] = {
        {"Angel of the Morning, extended version with a very long title indeed", "Ada Lovelace Quartet",
         "Collected Recordings 1962–1969", 245},
        {"Straße nach Süden", "Björk Ørsted", "Über alles", 75},
        {"雨の日の音楽", "坂本", "音楽 第二集", 3725},
        {"Любовь и голуби", "Ансамбль", "Песни", 0},
        {"Ωmega 🎸 Riff", "Γιώργος", "Δίσκος", 198},
        {"Blue Road", "Echo City", "Night Fire", 301},
        {"Dream River", "Ghost Heart", "Sun Rain", 187},
        {"Night Café", "Heart", "Dreams", 222},
        {"Fire Echo", "River", "Roads", 210},
        {"Sun Ghost", "Rain", "City", 199},
    };
    int n = 0;
    for (const Row& r : rows)
        db.upsert_track(Track{native("/m/") + std::to_string(n++), r.title, r.artist, r.album, Duration{r.secs, 0}, 0})
            .value();
    db.create_playlist("Road trip").value();
    db.create_playlist("Late ## night").value();
    return db;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: ui_screenshots OUT_DIR [SCALE]\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    if (argc == 3) set_ui_scale(std::strtof(argv[2], nullptr));
    g_width = ipx(1060.0f);
    g_height = ipx(680.0f);
    std::filesystem::create_directories(out);

    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        std::fprintf(stderr, "SDL: %s\n", SDL_GetError());
        return 1;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_Window* window = SDL_CreateWindow("ui screenshots", 0, 0, g_width, g_height, SDL_WINDOW_OPENGL);
    SDL_GLContext gl = window != nullptr ? SDL_GL_CreateContext(window) : nullptr;
    if (gl == nullptr) {
        std::fprintf(stderr, "GL: %s\n", SDL_GetError());
        return 1;
    }

    // Let the window be mapped before drawing into it.
    SDL_ShowWindow(window);
    for (int i = 0; i < 20; ++i) {
        SDL_PumpEvents();
        SDL_GL_SwapWindow(window);
        SDL_Delay(10);
    }

    TempDir dir;
    App app(make_library(dir), AudioEngine::detached().first);
    int exit_code = 0;
    {
        UiHarness ui(app, ImVec2(static_cast<float>(g_width), static_cast<float>(g_height)));
        ImGui_ImplOpenGL3_Init("#version 150");
        ImGui_ImplOpenGL3_NewFrame();

        // Library: the second track playing, the pointer over another row.
        app.transport.current = 1;
        app.transport.playing = PlayState::Playing;
        ui.frame();
        ui.move("Blue Road");
        Image img = capture(ui);
        save(img, out / "library.png");
        expect_pixel(img, "library", ipx(600), ipx(5), {10, 10, 10});     // central fill above the search row
        expect_pixel(img, "library", ipx(100), ipx(300), {14, 14, 14});   // sidebar fill
        expect_pixel(img, "library", ipx(600), ipx(640), {13, 13, 13});   // bottom bar fill
        if (auto row = ui.find("Straße nach Süden"))
            expect_any(img, "library", "accent title", row->min, ImVec2(row->min.x + px(200), row->max.y), {220, 80, 64});
        if (auto row = ui.find("Blue Road"))
            expect_pixel(img, "library", int(row->max.x) - ipx(100), int(row->min.y) + 3, {22, 22, 22});
        // Translucent fills come out premultiplied the gamma-aware way over the
        // central fill (10, 10, 10): the current row (accent at alpha 20) and
        // an even row's stripe (white at alpha 2).
        if (auto row = ui.find("Straße nach Süden"))
            expect_pixel(img, "library current row", int(row->min.x) + 3, int(row->min.y) + 3, {76, 28, 22}, 3);
        if (auto row = ui.find("Angel of the Morning, extended version with a very long title indeed"))
            expect_pixel(img, "library even row", int(row->min.x) + 3, int(row->min.y) + 3, {32, 32, 32}, 3);

        // A row's menu with the sub-menu open.
        ui.right_click("Dream River");
        ui.move("Add to Playlist  ▸");
        ui.frames(3);
        img = capture(ui);
        save(img, out / "menu.png");
        if (!ui.shows("Late ## night")) {
            std::fprintf(stderr, "menu: playlist names missing\n");
            ++g_failures;
        }
        ui.key(ImGuiKey_Escape);
        ui.move(ImVec2(px(600), px(300)));
        ui.click(ImVec2(px(600), px(20)));  // somewhere neutral: closes what is still open

        // Queue with the third track current (paused).
        app.view = View::Queue;
        app.transport.current = 2;
        app.transport.playing = PlayState::Paused;
        ui.frames(2);
        save(capture(ui), out / "queue.png");
        app.transport.current.reset();
        ui.frames(2);
        save(capture(ui), out / "queue_nothing_playing.png");

        // A playlist while its second row is dragged below the fourth.
        const int64_t trip = app.playlists.at(0).id;
        for (size_t i : {0, 1, 4, 5, 6}) app.db.add_to_playlist(trip, app.tracks()[i].id).value();
        app.view = View::Playlist;
        app.selected_playlist = trip;
        app.transport.current = 4;
        app.transport.playing = PlayState::Playing;
        ui.frames(2);
        auto second = ui.find(app.tracks()[1].title);
        if (second) {
            ImVec2 from((second->min.x + second->max.x) / 2, (second->min.y + second->max.y) / 2);
            ui.drag_to(from, ImVec2(from.x, from.y + px(42 * 2 + 5)));
            img = capture(ui);
            save(img, out / "playlist_drag.png");
            // The accent line, partly under the next row's stripe.
            expect_any(img, "playlist_drag", "drop line",
                       ImVec2(second->min.x + px(20), second->min.y + px(42 * 3) - px(2)),
                       ImVec2(second->min.x + px(200), second->min.y + px(42 * 3) + px(2)), {230, 92, 76}, 15);
            // An idle drag handle on an odd row (no stripe): the muted grey at
            // alpha 60, premultiplied, is 72 over the fill; the 12-px dots are
            // not quite solid anywhere, so a few levels less. (Straight
            // blending would give 38.)
            if (auto fourth = ui.find(app.tracks()[5].title)) {
                int brightest = 0;
                for (int y = int(fourth->min.y) + ipx(10); y < int(fourth->max.y) - ipx(10); ++y)
                    for (int x = int(fourth->min.x) + ipx(4); x < int(fourth->min.x) + ipx(20); ++x)
                        brightest = std::max(brightest, img.at(x, y)[0]);
                if (brightest < 66 || brightest > 75) {
                    std::fprintf(stderr, "playlist_drag: idle handle peaks at %d, expected 72\n", brightest);
                    ++g_failures;
                }
            }
            ui.release();
        } else {
            std::fprintf(stderr, "playlist: row missing\n");
            ++g_failures;
        }

        // The same playlist searched.
        app.list.search = "r";
        app.refilter();
        ui.frames(2);
        save(capture(ui), out / "playlist_search.png");
        app.list.search.clear();
        app.refilter();

        // Typing into the search field: accent outline, selection, text cursor.
        app.view = View::Library;
        ui.click("Search tracks, artists, albums…");
        ui.type("Road");
        ui.frames(2);
        img = capture(ui);
        save(img, out / "search_typing.png");
        if (auto field = ui.find("Search tracks, artists, albums…"))
            expect_any(img, "search_typing", "text cursor", field->min, field->max, {192, 222, 255});
        // Selected text is backed by the accent at alpha 45 over the field's (6, 6, 6).
        ui.io().KeyCtrl = true;
        ui.key(ImGuiKey_A);
        ui.io().KeyCtrl = false;
        ui.frames(2);
        img = capture(ui);
        save(img, out / "search_selection.png");
        if (auto field = ui.find("Search tracks, artists, albums…"))
            expect_any(img, "search_selection", "selection", field->min, ImVec2(field->min.x + px(40), field->max.y),
                       {105, 37, 29}, 3);
        ui.click("✕");

        // The library with the right panel open.
        app.view = View::Library;
        app.now_playing_open = true;
        ui.frames(3);
        img = capture(ui);
        save(img, out / "right_panel.png");
        expect_pixel(img, "right_panel", ipx(900), ipx(300), {14, 14, 14});

        ImGui_ImplOpenGL3_Shutdown();
    }
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    SDL_Quit();
    if (g_failures > 0) exit_code = 1;
    std::printf("%d pixel check(s) failed; screenshots in %s\n", g_failures, out.c_str());
    return exit_code;
}
