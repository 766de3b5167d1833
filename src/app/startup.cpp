// Production start-up of App.
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "app/app.h"
#include "platform/data_dir.h"
#include "retag/history.h"
#include "retag/temp_files.h"
#include "transport/loudness.h"

namespace tolvaren {

std::expected<App, std::string> App::create(Waker wake, const std::atomic<WindowStart>* window,
                                            std::string lookup_base) {
    AudioEngine engine = AudioEngine::start(wake, read_loudness_factor);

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
    app.tagger_env.lookup = [base = std::move(lookup_base)](const std::string& title,
                                                            const std::optional<std::string>& artist) {
        return lookup_recording(title, artist, base);
    };
    (void)app.engine.commands.send(cmd::SetVolume{app.transport.volume});
    if (auto loudness = app.db.setting("loudness"); loudness && *loudness)
        app.transport.loudness = loudness_mode_from_name(**loudness);
    // The start-up re-tag covers the library as it was loaded; what the scan
    // below adds meanwhile waits for the next start, as it would have had
    // the job started at once.
    const size_t loaded = app.tracks().size();
    // Every registered folder is rescanned at each start; new files join the
    // list as they are read. A file whose stamp shows it unchanged since it
    // was read is skipped; without stamps every file is read.
    // The scan watches each folder before it lists it, so no file arriving
    // meanwhile is missed, and then watches on. A large library's scan
    // starts once its stamps are in, loaded between its first frames.
    if (folders && !folders->empty()) app.start_rescan(std::move(*folders));
    // The window and its first frame take a while (a software renderer, the
    // font atlas): the scan's first results are stored meanwhile, so a new
    // folder's tracks are in the library by the time the list appears.
    while (window != nullptr && window->load() == WindowStart::Pending) {
        if (app.scanning) app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Without a window the program ends at once: files are not re-tagged by
    // a program nobody can see or stop.
    if (window != nullptr && window->load() == WindowStart::Failed) return app;
    // A change recorded just before a crash is settled by what its file holds.
    if (auto settled = reconcile_tag_history(app.db); settled && *settled > 0) app.load_tag_history();
    // Every start with a library re-tags it in the background.
    app.start_retag(loaded);
    return app;
}

}  // namespace tolvaren
