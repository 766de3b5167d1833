// Production start-up of App.
#include <system_error>

#include "app/app.h"
#include "platform/platform.h"

namespace tolvaren {

std::expected<App, std::string> App::create(Waker wake) {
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

    App app(std::move(*db), std::move(engine), std::move(wake));
    (void)app.engine.commands.send(cmd::SetVolume{app.transport.volume});
    // Every registered folder is rescanned at each start; new files join the list as they are read.
    if (folders && !folders->empty()) app.start_scan(std::move(*folders));
    // Every start with a library re-tags it in the background.
    app.start_retag();
    return app;
}

}  // namespace tolvaren
