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

struct WindowOptions {
    const char* title = "Tolvaren";
    int width = 1060;
    int height = 680;
    int min_width = 720;
    int min_height = 500;
};

class MainWindow {
public:
    // Opens the window (resizable, high-DPI aware, with the embedded icon),
    // makes an OpenGL 3.2 core context with vertical sync, and an ImGui
    // context (no ini or log file) bound to both. Fails with a description
    // when the window or the context cannot be made. Main thread.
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

}  // namespace tolvaren
