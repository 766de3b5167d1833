// The main window and what draws into it: the SDL window, its OpenGL
// context and the Dear ImGui context with its SDL and OpenGL back ends, each
// released in the right order when the MainWindow goes.
#pragma once

#include <expected>
#include <memory>
#include <string>

struct SDL_Window;
struct ImGuiContext;

namespace tolvaren {

// SDL's video and event subsystems for the life of the process's UI;
// started first thing on the main thread, stopped last. Fails (error() not
// empty) when SDL cannot start, or when all it found is a driver whose
// windows nobody sees (offscreen, dummy): the program has nothing to show.
class SdlSession {
public:
    SdlSession();
    ~SdlSession();
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    // SDL's description of why it could not start; empty when it runs.
    const std::string& error() const noexcept { return error_; }

private:
    std::string error_;
};

// Sizes in logical pixels: the window opens at the display's scale of them
// (ui/scale.h).
struct WindowOptions {
    const char* title = "Tolvaren";
    int width = 1060;
    int height = 680;
    int min_width = 720;
    int min_height = 500;
};

class MainWindow {
public:
    // Opens the window (resizable, high-DPI aware, with the embedded icon)
    // at the display scale of the monitor it opens on, which becomes the
    // UI's scale (set_ui_scale); makes an OpenGL 3.2 core context with
    // vertical sync, and an ImGui context (no ini or log file) bound to both.
    // Fails with a description when the window or the context cannot be
    // made. Main thread.
    static std::expected<MainWindow, std::string> create(const WindowOptions& options = {});

    MainWindow(MainWindow&&) noexcept;
    MainWindow& operator=(MainWindow&&) noexcept;
    ~MainWindow();

    SDL_Window* sdl() const noexcept;
    // The GPU's largest texture side.
    int max_texture_size() const noexcept { return max_texture_size_; }

    struct Parts;

private:
    explicit MainWindow(std::unique_ptr<Parts> parts) noexcept;
    std::unique_ptr<Parts> parts_;
    int max_texture_size_ = 2048;
};

// Looks at the window's display scale again (after it moved, was resized or
// changed monitor): when the desktop's density for it changed, the window
// is resized to keep its logical size and minimum; when the UI's scale
// changed, sets it (set_ui_scale) and returns true: the next frame is laid
// out anew and the fonts rasterised at the new scale. Main thread, between
// frames.
bool follow_display_scale(SDL_Window* window);

}  // namespace tolvaren
