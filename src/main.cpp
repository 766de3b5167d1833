// Process entry: SDL, the window, the library, the frame loop and exit.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "app/app.h"
#include "audio/player.h"
#include "ui/fonts.h"
#include "ui/frame_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"

int main(int, char**) {
    using namespace tolvaren;

    SdlSession sdl;
    if (!sdl.error().empty()) {
        std::fprintf(stderr, "Error: cannot initialise video: %s\n", sdl.error().c_str());
        return 1;
    }
    // Before the audio thread starts. Without a usable driver the audio thread
    // says so when it cannot open a device, and the window works without sound.
    AudioLibrary audio;

    // Loading the library needs no window: it runs while the window and its
    // OpenGL context are made (a large library and a software renderer each
    // take a few hundred ms).
    std::atomic<bool> window_ready{false};
    std::future<std::expected<App, std::string>> loading =
        std::async(std::launch::async, &App::create, frame_waker(), &window_ready);

    auto window = MainWindow::create();
    window_ready = true;
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().c_str());
        return 1;
    }

    auto created = loading.get();
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    App app = std::move(*created);
    app.textures = opengl_textures();
    app.cover_limits.max_side = static_cast<uint32_t>(window->max_texture_size());
    // The first atlas holds the loaded library's characters; the renderer
    // makes its texture at the first frame.
    app.note_font_texts();
    setup_fonts();
    run_frame_loop(window->sdl(), FrameHooks{[&app] { app.update(); }, [&app] { return app.next_frame_within(); }});
    app.on_exit();
    shutdown_fonts();
    return 0;
}
