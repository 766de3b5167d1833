// Process entry: the window, the GL context, the frame loop and exit.
#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/app.h"
#include "ui/fonts.h"
#include "ui/frame_loop.h"
#include "ui/window_icon.h"

namespace {

int fail(const char* what) {
    std::fprintf(stderr, "Error: %s: %s\n", what, SDL_GetError());
    return 1;
}

}  // namespace

int main(int, char**) {
    using namespace tolvaren;

    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return fail("cannot initialise video");

    // Loading the library needs no window: it runs while the window and its
    // OpenGL context are made (a large library and a software renderer each
    // take a few hundred ms). SDL itself is initialised first: its start-up
    // is not safe to run beside the audio thread's.
    std::future<std::expected<App, std::string>> loading = std::async(std::launch::async, &App::create);

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);

    const auto flags = static_cast<SDL_WindowFlags>(SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    SDL_Window* window =
        SDL_CreateWindow("Tolvaren", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 1060, 680, flags);
    if (window == nullptr) {
        SDL_Quit();
        return fail("cannot create window");
    }
    SDL_SetWindowMinimumSize(window, 720, 500);

    RgbaImage icon = decode_window_icon();
    if (!icon.empty()) {
        SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.pixels.data(), icon.width, icon.height, 32,
                                                                  icon.width * 4, SDL_PIXELFORMAT_RGBA32);
        if (surface != nullptr) {
            SDL_SetWindowIcon(window, surface);
            SDL_FreeSurface(surface);
        }
    }

    SDL_GLContext gl = SDL_GL_CreateContext(window);
    if (gl == nullptr) {
        SDL_DestroyWindow(window);
        SDL_Quit();
        return fail("cannot create OpenGL context");
    }
    SDL_GL_MakeCurrent(window, gl);
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing about the window or layout is saved
    io.LogFilename = nullptr;
    ImGui_ImplSDL2_InitForOpenGL(window, gl);
    ImGui_ImplOpenGL3_Init("#version 150");

    auto created = loading.get();
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        std::exit(1);
    }
    App app = std::move(*created);
    // The atlas holds the characters of the loaded library; the renderer
    // makes its texture at the first frame.
    setup_fonts(app);
    run_frame_loop(window, app);
    const bool audio_closed = app.on_exit();
    shutdown_fonts();

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
    ImGui::DestroyContext();
    SDL_GL_DeleteContext(gl);
    SDL_DestroyWindow(window);
    // SDL_Quit closes every audio device; while the audio thread may still be
    // closing its own, leave that to the process exit instead of racing it.
    if (audio_closed) SDL_Quit();
    else SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    return 0;
}
