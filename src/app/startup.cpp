// Production start-up of App.
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "library/temp_files.h"
#include "platform/platform.h"

namespace tolvaren {

std::expected<App, std::string> App::create(Waker wake, const std::atomic<bool>* window_ready) {
    AudioEngine engine = AudioEngine::start(wake);

    const std::filesystem::path dir = platform::data_dir();
    std::error_code ignored;  // an existing folder is normal; a real failure shows when opening
    std::filesystem::create_directories(dir, ignored);

    auto db = LibraryDb::open(dir / "library.db");
    if (!db) {
        std::string line = "failed to open library database: ";
        line += db.error().message;
        return std::unexpected(std::move(line));
    }
    auto folders = db->load_folders();
    // Copies the tag writer left beside audio files when an earlier run was
    // killed go before this run writes any.
    if (auto journal = temp_files::use_journal(dir / "tag-copies.journal"); !journal)
        std::fprintf(stderr, "Warning: cannot record the tag writer's copies: %s\n", journal.error().c_str());

    App app(std::move(*db), std::move(engine), std::move(wake));
    (void)app.engine.commands.send(cmd::SetVolume{app.transport.volume});
    // Every registered folder is rescanned at each start; new files join the list as they are read.
    if (folders && !folders->empty()) app.start_scan(std::move(*folders));
    // Every start with a library re-tags it in the background.
    app.start_retag();
    // The window and its first frame take a while (a software renderer, the
    // font atlas): the scan's first results are stored meanwhile, so a new
    // folder's tracks are in the library by the time the list appears.
    while (window_ready != nullptr && !window_ready->load() && app.scanning) {
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return app;
}

}  // namespace tolvaren
