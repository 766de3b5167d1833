// Process entry: SDL, the window, the library, the frame loop and exit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/instance.h"
#include "audio/player.h"
#include "platform/data_dir.h"
#include "platform/media_controls.h"
#include "platform/threads.h"
#include "ui/fonts.h"
#include "ui/frame_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"

namespace {

// How long the end waits for the worker threads after the window closes: far
// longer than any of them takes to stop, and short enough that a quit with
// one blocked for good still ends within two seconds.
constexpr std::chrono::milliseconds kEndLimit{1000};

}  // namespace

int main(int, char**) {
    using namespace tolvaren;
    // The font files are looked up while SDL starts and the window is made.
    find_fonts_early();

    // Nothing is touched before the program knows it can show its window:
    // without a display it would otherwise scan and re-tag unseen, holding
    // the library's lock until killed.
    SdlSession sdl;
    if (!sdl.error().empty()) {
        std::fprintf(stderr, "Error: cannot initialise video: %s\n", sdl.error().c_str());
        return 1;
    }
    // Where the re-tag looks recordings up. Tests point it at a local server
    // so that no test ever reaches the public service.
    std::string lookup_base(MUSICBRAINZ_BASE);
    if (const char* given = std::getenv("TOLVAREN_LOOKUP_BASE")) {
        auto parsed = parse_lookup_base(given);
        if (!parsed) {
            std::fprintf(stderr, "Error: TOLVAREN_LOOKUP_BASE: %s\n", parsed.error().c_str());
            return 1;
        }
        lookup_base = std::move(*parsed);
    }

    // One program per library: a second start hands over to the first
    // before it opens anything.
    auto instance = claim_library(platform::data_dir());
    if (!instance) return instance.error();

    // The desktop's media controls and media keys; without a session bus
    // the program runs as it would otherwise, after saying so once.
    std::optional<platform::MediaControls> media;
    if (auto started = platform::start_media_controls(frame_waker())) media = std::move(*started);
    else std::fprintf(stderr, "%s\n", started.error().c_str());
    leave_instance_note(*instance, media ? std::optional(media->bus_name) : std::nullopt);
    // Before the audio thread starts. Without a usable driver the audio thread
    // says so when it cannot open a device, and the window works without sound.
    AudioLibrary audio;

    // Loading the library needs no window: it runs while the window and its
    // OpenGL context are made (a large library and a software renderer each
    // take a few hundred ms).
    std::atomic<App::WindowStart> window_start{App::WindowStart::Pending};
    std::future<std::expected<App, std::string>> loading =
        std::async(std::launch::async, &App::create, frame_waker(), &window_start, std::move(lookup_base));

    auto window = MainWindow::create();
    window_start = window ? App::WindowStart::Ready : App::WindowStart::Failed;
    if (!window) {
        std::fprintf(stderr, "Error: %s\n", window.error().c_str());
        return 1;
    }

    auto created = loading.get();
    if (!created) {
        std::fprintf(stderr, "%s\n", created.error().c_str());
        return 1;
    }
    // An optional, so that the App ends where the end says (below).
    std::optional<App> app(std::move(*created));
    app->media = std::move(media);
    app->cover.textures = opengl_textures();
    app->cover.limits.max_side = static_cast<uint32_t>(window->max_texture_size());
    // The first atlas holds the loaded library's characters; the renderer
    // makes its texture at the first frame.
    app->note_font_texts();
    setup_fonts();
    FrameHooks hooks;
    hooks.update = [&app] { app->update(); };
    hooks.next_frame_within = [&app] { return app->next_frame_within(); };
    hooks.take_window_requests = [&app] { return std::exchange(app->window_requests, WindowRequests{}); };
    hooks.dropped = [&app](std::filesystem::path path) { app->dropped_paths.push_back(std::move(path)); };
    // The decoders load on the audio thread once the window shows the
    // library: loading them while it starts would slow its start.
    hooks.first_frame_shown = [&app] { (void)app->engine.commands.send(cmd::LoadDecoders{}); };
    hooks.between_frames = [&app] { return app->work_between_frames(); };
    run_frame_loop(window->sdl(), hooks);

    // The end: the workers are asked to stop and waited for, but not for
    // longer than kEndLimit from the close. A worker still running then is
    // blocked where no stop reaches it (a read from a network share whose
    // server froze, a device that does not answer); the process cannot wait
    // for it, nor safely destroy what it uses, so it ends without it once
    // the window is gone and the library's lock is free (the database closed
    // in on_exit). The system ends that thread when its read returns.
    {
        const platform::EndLimit limit(std::chrono::steady_clock::now() + kEndLimit, [&](const char* worker) {
            std::fprintf(stderr, "quit without the %s thread: still blocked after %lld ms\n", worker,
                         static_cast<long long>(kEndLimit.count()));
            window = std::unexpected(std::string());
            instance = std::unexpected(0);
        });
        app->on_exit();
        shutdown_fonts();
        app.reset();
    }
    return 0;
}
