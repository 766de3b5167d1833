// Library import as the UI thread sees it: starting the scanner and the folder
// picker, and taking in what they send during the frame update.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "app/app.h"
#include "platform/platform.h"

namespace tolvaren {

namespace {

// A frame stops receiving after this long and stores what it took; the rest
// waits in the channel for the next frame, which is drawn at once. So the
// window stays responsive (a frame well under 16 ms) while a large folder
// streams in, and the import runs as fast as the scanner reads.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);

// Starts a detached thread; a failed start is fatal for the program.
template <class Fn>
void spawn_detached(const char* fatal_message, Fn&& fn) {
    try {
        std::thread(std::forward<Fn>(fn)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "%s: %s\n", fatal_message, e.what());
        std::exit(1);
    }
}

}  // namespace

void App::start_scan(std::vector<std::filesystem::path> folders) {
    Channel<ScanEvent> channel = make_channel<ScanEvent>(wake_);
    // Dropping the earlier receiver makes the earlier scanner stop at its next send.
    scan_rx = std::move(channel.rx);
    scanning = true;
    spawn_detached("failed to spawn scanner thread",
                   [folders = std::move(folders), tx = std::move(channel.tx)]() mutable {
                       platform::set_thread_name("scanner");
                       scan_folders(std::move(folders), std::move(tx));
                   });
}

void App::start_folder_dialog() {
    Channel<std::optional<std::filesystem::path>> channel =
        make_channel<std::optional<std::filesystem::path>>(wake_);
    dialog_rx = std::move(channel.rx);
    spawn_detached("failed to spawn dialog thread", [pick = folder_picker, tx = std::move(channel.tx)]() mutable {
        platform::set_thread_name("folder-dialog");
        run_folder_dialog(std::move(tx), pick);
    });
}

void App::drain_scan() {
    scan_backlog_ = false;
    if (!scan_rx) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
    std::vector<Track> batch;
    std::unordered_set<PathString> batch_paths;  // one path sent twice in a frame (overlapping folders) is stored once
    bool closed = false;
    for (size_t received = 1;; ++received) {
        if (received % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
            scan_backlog_ = true;
            break;
        }
        auto msg = scan_rx->try_recv();
        if (msg.is_closed()) {
            closed = true;
            break;
        }
        if (msg.is_empty()) break;
        Track track = std::move(msg).value();
        // A path already in the library keeps its record: nothing is written.
        if (library.contains(track.path) || !batch_paths.insert(track.path).second) continue;
        batch.push_back(std::move(track));
    }

    if (!batch.empty()) {
        // One transaction for the frame's tracks; a track whose upsert fails
        // is dropped alone and will be tried again by a later scan.
        auto ids = db.upsert_tracks(batch);
        for (size_t i = 0; i < batch.size() && i < ids.size(); ++i) {
            if (!ids[i]) continue;
            batch[i].id = *ids[i];
            library.append(std::move(batch[i]));
        }
    }
    if (closed) {
        scanning = false;
        scan_rx.reset();
    }
}

void App::poll_folder_dialog() {
    if (!dialog_rx) return;
    auto msg = dialog_rx->try_recv();
    if (msg.is_empty()) return;
    dialog_rx.reset();
    if (msg.is_closed()) return;
    std::optional<std::filesystem::path> chosen = std::move(msg).value();
    if (!chosen) return;
    // A folder that cannot be registered is still scanned this time.
    (void)db.add_folder(*chosen);
    start_scan({*chosen});
}

}  // namespace tolvaren
