// Library import as the UI thread sees it: starting the scanner and the folder
// picker, and taking in what they send during the frame update.
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/app.h"
#include "library/watcher.h"
#include "platform/threads.h"

namespace tolvaren {

namespace {

// A frame stops receiving after this long and stores what it took; the rest
// waits in the channel for the next frame, which is drawn at once. So the
// window stays responsive (a frame well under 16 ms) while a large folder
// streams in, and the import runs as fast as the scanner reads.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);

// The scanner sends a result per file, thousands a second: the frame loop
// is woken for them at most this often, and takes what came since. A result
// sent between two wake-ups waits at most for the next frame (the loop
// never sleeps long while a scan runs).
constexpr auto kScanWakeGap = std::chrono::milliseconds(20);

App::Waker throttled(App::Waker wake, std::chrono::milliseconds gap) {
    if (!wake) return wake;
    auto last = std::make_shared<std::atomic<int64_t>>(std::numeric_limits<int64_t>::min() / 2);
    return [wake = std::move(wake), last, gap = std::chrono::nanoseconds(gap).count()] {
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        int64_t before = last->load(std::memory_order_relaxed);
        if (now - before < gap || !last->compare_exchange_strong(before, now, std::memory_order_relaxed)) return;
        wake();
    };
}

}  // namespace

void App::start_scan(std::vector<std::filesystem::path> folders, KnownStamps known) {
    // The start-up rescan has not started yet: it takes these along (a scan
    // of their own now would be dropped when it starts).
    if (rescan_) {
        for (auto& f : folders) rescan_->folders.push_back(std::move(f));
        return;
    }
    Channel<ScanEvent> channel = make_channel<ScanEvent>(throttled(wake_, kScanWakeGap));
    // Dropping the earlier receiver makes the earlier scanner stop at its next send.
    scan_rx = std::move(channel.rx);
    scanning = true;
    keep_worker(platform::spawn_worker("scanner", [folders = std::move(folders), tx = std::move(channel.tx),
                                                   known = std::move(known), wake = wake_]() mutable {
        scan_folders(std::move(folders), std::move(tx), std::move(known));
        // The channel is closed now; the wake-up for that may have been held back.
        if (wake) wake();
    }));
}

void App::start_watch(std::vector<std::filesystem::path> folders) {
    Channel<ScanEvent> channel = make_channel<ScanEvent>(throttled(wake_, kScanWakeGap));
    Channel<std::filesystem::path> more = make_channel<std::filesystem::path>();
    watch_rx = std::move(channel.rx);
    // Dropping this sender (a new watch) ends the watcher; so does the App's end.
    folders_to_watch = std::move(more.tx);
    keep_worker(platform::spawn_worker("watcher", [folders = std::move(folders), more = std::move(more.rx),
                                                   tx = std::move(channel.tx)]() mutable {
        watch_folders(std::move(folders), std::move(more), std::move(tx));
    }));
}

void App::start_folder_dialog() {
    Channel<std::optional<std::filesystem::path>> channel =
        make_channel<std::optional<std::filesystem::path>>(wake_);
    dialog_rx = std::move(channel.rx);
    // A modal dialog can be neither stopped nor waited for at the end: its
    // thread runs on alone, and ends with the process.
    platform::spawn_worker("folder-dialog", [pick = folder_picker, tx = std::move(channel.tx)]() mutable {
        run_folder_dialog(std::move(tx), pick);
    }).detach();
}

void App::start_scan_and_watch(std::vector<std::filesystem::path> folders, KnownStamps known) {
    Channel<ScanEvent> scan = make_channel<ScanEvent>(throttled(wake_, kScanWakeGap));
    Channel<ScanEvent> watched = make_channel<ScanEvent>(throttled(wake_, kScanWakeGap));
    Channel<std::filesystem::path> more = make_channel<std::filesystem::path>();
    scan_rx = std::move(scan.rx);
    scanning = true;
    watch_rx = std::move(watched.rx);
    folders_to_watch = std::move(more.tx);
    keep_worker(platform::spawn_worker("scanner", [folders = std::move(folders), known = std::move(known),
                                                   scan_tx = std::move(scan.tx), more = std::move(more.rx),
                                                   watch_tx = std::move(watched.tx), wake = wake_]() mutable {
        // The scan channel's wake-up for its end may have been held back.
        scan_and_watch(std::move(folders), std::move(known), std::move(scan_tx), std::move(more),
                       std::move(watch_tx), wake);
    }));
}

void App::start_rescan(std::vector<std::filesystem::path> folders, size_t stamps_at_once) {
    if (library.size() >= stamps_at_once) {
        if (auto loader = KnownStampsLoader::start(db)) {
            rescan_.emplace(PendingRescan{std::move(folders), std::move(*loader)});
            scanning = true;
            return;
        }
    }
    auto known = load_known_stamps(db, library);
    start_scan_and_watch(std::move(folders), known ? std::move(*known) : KnownStamps{});
}

bool App::take_scan_results(bool batching) {
    import_.start_frame();
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kDrainBudget;
    // The start-up rescan's stamps come first; the scan starts once they are in.
    if (rescan_) {
        if (!rescan_->stamps.step(library, deadline)) {
            import_.mark_backlog();
            return true;
        }
        PendingRescan pending = std::move(*rescan_);
        rescan_.reset();
        start_scan_and_watch(std::move(pending.folders), pending.stamps.take());
        return true;
    }
    if (!scan_rx && !watch_rx && !import_.waiting()) return false;
    // Take what the scanner and the watcher sent, up to the frame's budget.
    size_t received = 0;  // results taken, and channels found closed
    auto take = [&](std::optional<Receiver<ScanEvent>>& rx) {
        while (rx) {
            if (received % 64 == 63 && Clock::now() >= deadline) {
                import_.mark_backlog();
                return;
            }
            auto msg = rx->try_recv();
            if (msg.is_empty()) return;
            ++received;
            if (msg.is_closed()) {
                rx.reset();
                return;
            }
            import_.take(std::move(msg).value(), library);
        }
    };
    take(scan_rx);
    if (!import_.backlog()) take(watch_rx);
    // Between frames a batch waits to fill, unless the scan has ended.
    const bool due = import_.waiting() && (!batching || !scan_rx || import_.batch_due(Clock::now()));
    const bool stored = due && import_.store(db, library, deadline);
    // The scan is over once its channel closed and everything it sent is stored.
    if (!scan_rx && !import_.tracks_waiting()) scanning = false;
    return received > 0 || stored;
}

void App::apply_drops() {
    if (dropped_paths.empty()) return;
    std::vector<std::filesystem::path> scan;
    for (std::filesystem::path& path : std::exchange(dropped_paths, {})) {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec)) {
            // A folder that cannot be registered is still scanned this time.
            (void)db.add_folder(path);
            // Registered folders are watched, as a picked one is.
            if (!folders_to_watch || !folders_to_watch->send(path)) start_watch({path});
            scan.push_back(std::move(path));
        } else if (has_audio_extension(path) && std::filesystem::is_regular_file(path, ec)) {
            scan.push_back(std::move(path));
        }
    }
    if (!scan.empty()) start_scan(std::move(scan));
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
    // The folder is watched from now on, by the running watcher or a new one.
    if (!folders_to_watch || !folders_to_watch->send(*chosen)) start_watch({*chosen});
    start_scan({*chosen});
}

}  // namespace tolvaren
