#include "ui/window.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include "ui/window_icon.h"

namespace tolvaren {

namespace {

// SDL falls back to these when there is no display at all: the program
// would run with a window nobody can see.
bool shows_nothing(const char* driver) {
    for (const char* invisible : {"offscreen", "dummy", "evdev"})
        if (driver != nullptr && SDL_strcasecmp(driver, invisible) == 0) return true;
    return false;
}

}  // namespace

SdlSession::SdlSession() {
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
        error_ = SDL_GetError();
        return;
    }
    const char* driver = SDL_GetCurrentVideoDriver();
    if (shows_nothing(driver) || SDL_GetNumVideoDisplays() < 1) {
        error_ = "no display to show the window on (SDL's video driver: ";
        error_ += driver != nullptr ? driver : "none";
        error_ += ")";
        SDL_Quit();
    }
}

SdlSession::~SdlSession() {
    if (error_.empty()) SDL_Quit();
}

namespace {

struct WindowDeleter {
    void operator()(SDL_Window* w) const noexcept { SDL_DestroyWindow(w); }
};
struct GlContextDeleter {
    void operator()(void* gl) const noexcept { SDL_GL_DeleteContext(static_cast<SDL_GLContext>(gl)); }
};

// The ImGui context and its two back ends, shut down in reverse order.
class ImGuiSession {
public:
    ImGuiSession(SDL_Window* window, SDL_GLContext gl) {
        IMGUI_CHECKVERSION();
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing about the window or layout is saved
        io.LogFilename = nullptr;
        sdl_ = ImGui_ImplSDL2_InitForOpenGL(window, gl);
        opengl_ = sdl_ && ImGui_ImplOpenGL3_Init("#version 150");
    }
    ImGuiSession(const ImGuiSession&) = delete;
    ImGuiSession& operator=(const ImGuiSession&) = delete;
    ~ImGuiSession() {
        ImGui::SetCurrentContext(context_);
        if (opengl_) ImGui_ImplOpenGL3_Shutdown();
        if (sdl_) ImGui_ImplSDL2_Shutdown();
        ImGui::DestroyContext(context_);
    }
    bool ok() const noexcept { return opengl_; }

private:
    ImGuiContext* context_ = nullptr;
    bool sdl_ = false;
    bool opengl_ = false;
};

void set_icon(SDL_Window* window) {
    RgbaImage icon = decode_window_icon();
    if (icon.empty()) return;  // the window keeps an empty icon
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(icon.pixels.data(), icon.width, icon.height, 32,
                                                              icon.width * 4, SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) return;
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
}

}  // namespace

// Declared in the order of dependence: ImGui goes first, the window last.
struct MainWindow::Parts {
    std::unique_ptr<SDL_Window, WindowDeleter> window;
    std::unique_ptr<void, GlContextDeleter> gl;
    std::unique_ptr<ImGuiSession> imgui;
};

MainWindow::MainWindow(std::unique_ptr<Parts> parts) noexcept : parts_(std::move(parts)) {}
MainWindow::MainWindow(MainWindow&&) noexcept = default;
MainWindow& MainWindow::operator=(MainWindow&&) noexcept = default;
MainWindow::~MainWindow() = default;

SDL_Window* MainWindow::sdl() const noexcept { return parts_ ? parts_->window.get() : nullptr; }

std::expected<MainWindow, std::string> MainWindow::create(const WindowOptions& options) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 2);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);

    // Files and folders dragged from the file manager may be dropped on the
    // window (X11's XDND, Wayland and Windows' drop target are set up as the
    // window is made).
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    auto parts = std::make_unique<Parts>();
    const auto flags = static_cast<SDL_WindowFlags>(SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    parts->window.reset(SDL_CreateWindow(options.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                         options.height, flags));
    if (!parts->window) return std::unexpected(std::string("cannot create window: ") + SDL_GetError());
    SDL_SetWindowMinimumSize(parts->window.get(), options.min_width, options.min_height);
    set_icon(parts->window.get());

    parts->gl.reset(SDL_GL_CreateContext(parts->window.get()));
    if (!parts->gl) return std::unexpected(std::string("cannot create OpenGL context: ") + SDL_GetError());
    SDL_GL_MakeCurrent(parts->window.get(), parts->gl.get());
    SDL_GL_SetSwapInterval(1);

    parts->imgui = std::make_unique<ImGuiSession>(parts->window.get(), parts->gl.get());
    if (!parts->imgui->ok()) return std::unexpected(std::string("cannot start the OpenGL renderer"));
    GLint max_side = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_side);
    MainWindow window(std::move(parts));
    if (max_side > 0) window.max_texture_size_ = max_side;
    return window;
}

}  // namespace tolvaren
