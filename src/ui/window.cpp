#include "ui/window.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <SDL_syswm.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cmath>

#include "platform/display_scale.h"
#include "ui/scale.h"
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
    // On Windows: the program draws at each monitor's density itself
    // (per-monitor v2 where the system has it, the best match before), so
    // Windows never stretches its pixels. SDL's coordinates stay pixels.
    SDL_SetHint(SDL_HINT_WINDOWS_DPI_AWARENESS, "permonitorv2");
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

// The window system's handle the platform layer reads the scale with: X11's
// Display*, Windows' HWND; null for any other system.
void* native_handle(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return nullptr;
    switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
        case SDL_SYSWM_X11: return info.info.x11.display;
#endif
#if defined(SDL_VIDEO_DRIVER_WINDOWS)
        case SDL_SYSWM_WINDOWS: return info.info.win.window;
#endif
        default: return nullptr;
    }
}

// Physical pixels per unit of SDL's window sizes: 1 where SDL measures
// windows in pixels (X11, Windows), the buffer scale where it measures them
// in points (Wayland).
float pixel_ratio(SDL_Window* window) {
    int w = 0, h = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window, &w, &h);
    SDL_GL_GetDrawableSize(window, &pw, &ph);
    return w > 0 && pw > 0 ? static_cast<float>(pw) / static_cast<float>(w) : 1.0f;
}

// The desktop's content scale for the window when it was last looked at:
// the window's sizes in SDL's units are the logical ones times this.
float g_content_scale = 1.0f;
WindowOptions g_options;

int scaled(int logical, float scale) { return static_cast<int>(std::lround(static_cast<float>(logical) * scale)); }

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
    // Its size depends on the density of the monitor it opens on, known once
    // it exists: it is resized before anything is drawn in it.
    const auto flags = static_cast<SDL_WindowFlags>(SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE |
                                                    SDL_WINDOW_ALLOW_HIGHDPI);
    parts->window.reset(SDL_CreateWindow(options.title, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options.width,
                                         options.height, flags));
    if (!parts->window) return std::unexpected(std::string("cannot create window: ") + SDL_GetError());
    SDL_Window* w = parts->window.get();
    g_options = options;
    g_content_scale = platform::content_scale(native_handle(w));
    if (g_content_scale != 1.0f) {
        SDL_SetWindowSize(w, scaled(options.width, g_content_scale), scaled(options.height, g_content_scale));
        SDL_SetWindowPosition(w, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
    }
    SDL_SetWindowMinimumSize(w, scaled(options.min_width, g_content_scale), scaled(options.min_height, g_content_scale));
    set_ui_scale(g_content_scale * pixel_ratio(w));
    set_icon(w);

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

bool follow_display_scale(SDL_Window* window) {
    const float content = platform::content_scale(native_handle(window));
    const float scale = content * pixel_ratio(window);
    if (content != g_content_scale) {
        // Moved to a monitor of another density (or the setting changed):
        // the window keeps its logical size, as Windows would keep it for a
        // program it stretches.
        int w = 0, h = 0;
        SDL_GetWindowSize(window, &w, &h);
        const float by = content / g_content_scale;
        g_content_scale = content;
        SDL_SetWindowMinimumSize(window, scaled(g_options.min_width, content), scaled(g_options.min_height, content));
        SDL_SetWindowSize(window, scaled(w, by), scaled(h, by));
    }
    if (scale == ui_scale()) return false;
    set_ui_scale(scale);
    return true;
}

}  // namespace tolvaren
