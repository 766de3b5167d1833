// Library import as the UI thread sees it: starting the scanner and the folder
// picker, and taking in what they send during the frame update.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "platform/platform.h"

namespace tolvaren {

namespace {

// A frame takes at most this many new tracks, or stops receiving after this
// long; the rest waits in the channel for the next frame (drawn at once while
// a scan runs), so the window stays responsive while a large folder streams
// in. A full batch costs a few milliseconds (measured by bench/import_bench),
// and lets through several times what the scanner reads in one frame.
constexpr size_t kMaxNewTracksPerFrame = 256;
constexpr auto kDrainBudget = std::chrono::milliseconds(6);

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
    Channel<ScanEvent> channel = make_channel<ScanEvent>();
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
    Channel<std::optional<std::filesystem::path>> channel = make_channel<std::optional<std::filesystem::path>>();
    dialog_rx = std::move(channel.rx);
    spawn_detached("failed to spawn dialog thread", [pick = folder_picker, tx = std::move(channel.tx)]() mutable {
        platform::set_thread_name("folder-dialog");
        run_folder_dialog(std::move(tx), pick);
    });
}

void App::drain_scan() {
    if (!scan_rx) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
    std::vector<Track> batch;
    PathSet batch_paths;  // one path sent twice in a frame (overlapping folders) is stored once
    bool closed = false;
    for (size_t received = 1;; ++received) {
        auto msg = scan_rx->try_recv();
        if (msg.is_closed()) {
            closed = true;
            break;
        }
        if (msg.is_empty()) break;
        Track track = std::move(msg).value();
        // A path already in the library keeps its record: nothing is written.
        if (known_paths.contains(track.path) || batch_paths.contains(track.path)) continue;
        batch_paths.insert(track.path);
        batch.push_back(std::move(track));
        if (batch.size() >= kMaxNewTracksPerFrame) break;
        if (received % 32 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }

    bool appended = false;
    if (!batch.empty()) {
        // One transaction for the frame's tracks; a track whose upsert fails
        // is dropped alone and will be tried again by a later scan.
        auto ids = db.upsert_tracks(batch);
        for (size_t i = 0; i < batch.size() && i < ids.size(); ++i) {
            if (!ids[i]) continue;
            batch[i].id = *ids[i];
            append_track(std::move(batch[i]));
            appended = true;
        }
    }
    if (closed) {
        scanning = false;
        scan_rx.reset();
    }
    if (appended) refilter();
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
