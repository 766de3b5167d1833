// Library import as the UI thread sees it: starting the scanner and the folder
// picker, and taking in what they send during the frame update.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <unordered_map>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/app.h"
#include "library/watcher.h"
#include "platform/threads.h"

namespace tolvaren {

namespace fs = std::filesystem;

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
    drain_checks();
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
    if (!scan_rx && !import_.tracks_waiting()) {
        scanning = false;
        // What the rescan did not come across is looked for once more: the
        // walk skips what it cannot read, which need not be gone.
        if (auto unseen = import_.take_unseen(); !unseen.empty()) check_files(unseen);
    }
    return received > 0 || stored;
}

namespace {

// The registered folder `file` is in, if any (the longest one that holds it).
const fs::path* root_of(const std::vector<fs::path>& roots, const fs::path& file) {
    const fs::path* best = nullptr;
    for (const fs::path& r : roots) {
        auto mismatch = std::mismatch(r.begin(), r.end(), file.begin(), file.end());
        const bool holds = mismatch.first == r.end() || (std::next(mismatch.first) == r.end() && mismatch.first->empty());
        if (holds && (best == nullptr || r.native().size() > best->native().size())) best = &r;
    }
    return best;
}

}  // namespace

void App::check_files(const std::vector<int64_t>& ids) {
    std::vector<std::pair<int64_t, PathString>> files;
    for (int64_t id : ids)
        if (auto i = library.index_of_id(id)) files.emplace_back(id, PathString(tracks()[*i].path));
    if (files.empty()) return;
    auto roots = db.load_folders();
    Channel<std::pair<int64_t, FileState>> channel = make_channel<std::pair<int64_t, FileState>>(wake_);
    // An earlier check's answers still count: it goes on beside this one.
    if (check_rx) {
        auto& earlier = *check_rx;
        for (auto msg = earlier.try_recv(); msg.has_value(); msg = earlier.try_recv()) {
            const auto [id, state] = msg.value();
            if (auto i = library.index_of_id(id)) import_.mark(library, *i, state);
        }
    }
    check_rx = std::move(channel.rx);
    keep_worker(platform::spawn_worker("checker", [files = std::move(files), tx = std::move(channel.tx),
                                                   roots = roots ? std::move(*roots) : std::vector<fs::path>{}] {
        std::unordered_map<const fs::path*, bool> root_there;
        for (const auto& [id, path] : files) {
            if (platform::stop_requested()) return;
            const fs::path file(path);
            std::error_code ec;
            FileState state = FileState::Present;
            if (!fs::is_regular_file(file, ec)) {
                state = FileState::Missing;
                // A whole registered folder that is not there (an unmounted
                // drive, a share offline) takes nothing away: its tracks are
                // offline until it is back.
                if (const fs::path* root = root_of(roots, file)) {
                    auto [at, fresh] = root_there.try_emplace(root, false);
                    if (fresh) at->second = fs::is_directory(*root, ec);
                    if (!at->second) state = FileState::Offline;
                }
            }
            if (!tx.send({id, state})) return;
        }
    }));
}

void App::drain_checks() {
    if (!check_rx) return;
    for (;;) {
        auto msg = check_rx->try_recv();
        if (msg.is_empty()) return;
        if (msg.is_closed()) {
            check_rx.reset();
            return;
        }
        const auto [id, state] = msg.value();
        auto i = library.index_of_id(id);
        if (i && library.file_state(*i) != state) import_.mark(library, *i, state);
    }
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
