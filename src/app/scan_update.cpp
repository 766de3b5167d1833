// Library import as the UI thread sees it: starting the scanner and the folder
// picker, and taking in what they send during the frame update.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app/app.h"
#include "library/file_stamps.h"
#include "library/watcher.h"
#include "platform/threads.h"

namespace tolvaren {

namespace {

// A frame stops receiving after this long and stores what it took; the rest
// waits in the channel for the next frame, which is drawn at once. So the
// window stays responsive (a frame well under 16 ms) while a large folder
// streams in, and the import runs as fast as the scanner reads.
constexpr auto kDrainBudget = std::chrono::milliseconds(8);
// After the database was found locked by another program, the next try.
constexpr auto kLockRetry = std::chrono::milliseconds(100);

}  // namespace

void App::start_scan(std::vector<std::filesystem::path> folders, KnownStamps known) {
    Channel<ScanEvent> channel = make_channel<ScanEvent>(wake_);
    // Dropping the earlier receiver makes the earlier scanner stop at its next send.
    scan_rx = std::move(channel.rx);
    scanning = true;
    keep_worker(platform::spawn_worker("scanner", [folders = std::move(folders), tx = std::move(channel.tx),
                                                   known = std::move(known)]() mutable {
        scan_folders(std::move(folders), std::move(tx), std::move(known));
    }));
}

void App::start_watch(std::vector<std::filesystem::path> folders) {
    Channel<ScanEvent> channel = make_channel<ScanEvent>(wake_);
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
    Channel<ScanEvent> scan = make_channel<ScanEvent>(wake_);
    Channel<ScanEvent> watched = make_channel<ScanEvent>(wake_);
    Channel<std::filesystem::path> more = make_channel<std::filesystem::path>();
    scan_rx = std::move(scan.rx);
    scanning = true;
    watch_rx = std::move(watched.rx);
    folders_to_watch = std::move(more.tx);
    keep_worker(platform::spawn_worker("scanner", [folders = std::move(folders), known = std::move(known),
                                                   scan_tx = std::move(scan.tx), more = std::move(more.rx),
                                                   watch_tx = std::move(watched.tx)]() mutable {
        scan_and_watch(std::move(folders), std::move(known), std::move(scan_tx), std::move(more),
                       std::move(watch_tx));
    }));
}

void App::drain_scan() {
    scan_backlog_ = false;
    if (!scan_rx && !watch_rx && scan_pending_.empty() && scan_restamps_.empty()) return;
    const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
    // Take what the scanner and the watcher sent; a path already in the
    // library (or already waiting) keeps its record: nothing is written for
    // it but the stamp of a known file read again, so that the next start
    // need not read it.
    size_t received = 0;
    auto take = [&](std::optional<Receiver<ScanEvent>>& rx) {
        while (rx) {
            if (++received % 64 == 0 && std::chrono::steady_clock::now() >= deadline) {
                scan_backlog_ = true;
                return;
            }
            auto msg = rx->try_recv();
            if (msg.is_closed()) {
                rx.reset();
                return;
            }
            if (msg.is_empty()) return;
            ScanEvent ev = std::move(msg).value();
            if (auto known = library.index_of_path(ev.track.path)) {
                if (ev.stamp) scan_restamps_.emplace_back(tracks()[*known].id, *ev.stamp);
                continue;
            }
            if (!scan_pending_paths_.insert(ev.track.path).second) continue;
            scan_pending_.push_back(std::move(ev));
        }
    };
    take(scan_rx);
    if (!scan_backlog_) take(watch_rx);
    if (!scan_pending_.empty() || !scan_restamps_.empty()) store_scanned(deadline);
    // The scan is over once its channel closed and everything it sent is stored.
    if (!scan_rx && scan_pending_.empty()) scanning = false;
}

void App::store_scanned(std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    if (Clock::now() < scan_retry_at_) return;
    auto wait_and_retry = [this] { scan_retry_at_ = Clock::now() + kLockRetry; };
    // Another program holding the database's write lock makes this fail
    // within the short busy timeout: the tracks wait in memory and are tried
    // again a little later, so the window never waits on the lock.
    auto tx = Transaction::begin(db);
    if (!tx) {
        if (is_busy(tx.error())) return wait_and_retry();
        report_write_error(tx.error());
        // Without a transaction each track is tried on its own below.
    }
    std::vector<std::optional<int64_t>> ids;  // for scan_pending_[0, ids.size())
    while (ids.size() < scan_pending_.size()) {
        if (ids.size() % 16 == 15 && Clock::now() >= deadline) {
            scan_backlog_ = true;
            break;
        }
        const ScanEvent& ev = scan_pending_[ids.size()];
        auto id = db.upsert_track(ev.track);
        // The stamp goes with its row; without it the file is only read
        // again at the next start.
        if (id && ev.stamp) (void)store_file_stamp(db, *id, *ev.stamp);
        // SQLite rolled the transaction back by itself (I/O error, disk
        // full): nothing of it is stored, everything waits for a later try.
        if (tx && !tx->active()) return wait_and_retry();
        if (!id && is_busy(id.error())) break;
        if (!id) report_write_error(id.error());  // this track alone is dropped; a later scan tries it again
        ids.push_back(id ? std::optional<int64_t>(*id) : std::nullopt);
    }
    size_t restamped = 0;
    for (; restamped < scan_restamps_.size() && !scan_backlog_; ++restamped) {
        if (restamped % 64 == 63 && Clock::now() >= deadline) {
            scan_backlog_ = true;
            break;
        }
        const auto& [track_id, stamp] = scan_restamps_[restamped];
        auto stored = store_file_stamp(db, track_id, stamp);
        if (tx && !tx->active()) return wait_and_retry();
        if (!stored && is_busy(stored.error())) break;
    }
    if (tx) {
        if (auto committed = tx->commit(); !committed) {
            if (is_busy(committed.error())) return wait_and_retry();
            report_write_error(committed.error());
            std::fill(ids.begin(), ids.end(), std::nullopt);
        }
    }
    scan_restamps_.erase(scan_restamps_.begin(), scan_restamps_.begin() + static_cast<std::ptrdiff_t>(restamped));
    for (size_t i = 0; i < ids.size(); ++i) {
        Track& track = scan_pending_[i].track;
        scan_pending_paths_.erase(track.path);
        if (!ids[i]) continue;
        track.id = *ids[i];
        library.append(std::move(track));
    }
    scan_pending_.erase(scan_pending_.begin(), scan_pending_.begin() + static_cast<std::ptrdiff_t>(ids.size()));
    if (!scan_pending_.empty() && !scan_backlog_) wait_and_retry();
}

void App::report_write_error(const DbError& error) {
    // A library file the program may not write drops every new track: say so once.
    if (is_read_only(error) && !readonly_reported_) {
        readonly_reported_ = true;
        std::fprintf(stderr, "[library] the library database is read-only: new tracks are not saved (%s)\n",
                     error.message.c_str());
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
