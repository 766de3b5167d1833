#include "library/watcher.h"

#include <cstdio>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/file_identity.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "platform/watch.h"

namespace tolvaren {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Files waiting to be read, by path, with the time of their last change.
using Pending = std::unordered_map<PathString, Clock::time_point>;

// Adds every audio file below `root` (links followed, each real folder once)
// to `pending` as changed now.
void add_tree_files(const fs::path& root, Pending& pending) {
    std::set<platform::FolderId> walked;
    std::vector<fs::path> stack{root};
    const auto now = Clock::now();
    while (!stack.empty()) {
        fs::path dir = std::move(stack.back());
        stack.pop_back();
        const auto id = platform::folder_id(dir);
        if (!id || !walked.insert(*id).second) continue;
        std::error_code ec;
        constexpr auto options =
            fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;
        for (fs::directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code type_ec;
            if (it->is_directory(type_ec)) {
                stack.push_back(it->path());
            } else if (has_audio_extension(it->path()) && it->is_regular_file(type_ec)) {
                pending[it->path().native()] = now;
            }
        }
    }
}

class Watcher {
public:
    Watcher(platform::FolderWatch watch, Sender<ScanEvent> tx) : watch_(std::move(watch)), tx_(std::move(tx)) {}

    void add(const fs::path& folder) {
        auto added = watch_.add_tree(folder);
        if (added) return;
        if (added.error().limit) return report_limit(folder);
        // A missing or unreadable folder is no news: the scan skips it too.
    }

    // One round: waits a little for changes, takes them in, reads the files
    // that have settled. False when the receiver is gone.
    bool step() {
        const auto timeout = pending_.empty() ? std::chrono::milliseconds(250) : std::chrono::milliseconds(50);
        for (platform::WatchEvent& ev : watch_.wait(timeout)) {
            switch (ev.kind) {
                case platform::WatchEvent::Kind::File:
                    if (has_audio_extension(ev.path)) pending_[ev.path.native()] = Clock::now();
                    break;
                case platform::WatchEvent::Kind::Folder:
                    // Files may have arrived before the folder was watched.
                    add_tree_files(ev.path, pending_);
                    break;
                case platform::WatchEvent::Kind::Lost: add_tree_files(ev.path, pending_); break;
                case platform::WatchEvent::Kind::Limit: report_limit(ev.path); break;
            }
        }
        return read_settled();
    }

private:
    bool read_settled() {
        const auto now = Clock::now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            const auto quiet = now - it->second;
            const fs::path file(it->first);
            if (quiet < kWatchQuiet || (quiet < kWriterGiveUp && watch_.being_written(file))) {
                ++it;
                continue;
            }
            std::error_code ec;
            // A name that is now a folder, or gone, is not read.
            if (fs::is_regular_file(file, ec)) {
                if (auto ev = read_scan_event(file); ev && !tx_.send(std::move(*ev))) return false;
            }
            it = pending_.erase(it);
        }
        return true;
    }

    void report_limit(const fs::path& folder) {
        if (limit_reported_) return;
        limit_reported_ = true;
        std::fprintf(stderr,
                     "[library] %s has more folders than the system lets a program watch: files added there "
                     "join the library at the next start\n",
                     platform::path_to_bytes(folder.native()).c_str());
    }

    platform::FolderWatch watch_;
    Sender<ScanEvent> tx_;
    Pending pending_;
    bool limit_reported_ = false;
};

void run(Watcher& watcher, Receiver<fs::path>& more) {
    while (!platform::stop_requested()) {
        for (auto msg = more.try_recv(); !msg.is_empty(); msg = more.try_recv()) {
            if (msg.is_closed()) return;
            watcher.add(msg.value());
        }
        if (!watcher.step()) return;
    }
}

std::optional<platform::FolderWatch> create_watch() {
    auto watch = platform::FolderWatch::create();
    if (watch) return std::move(*watch);
    std::fprintf(stderr, "[library] cannot watch the folders: %s; new files join the library at the next start\n",
                 watch.error().c_str());
    return std::nullopt;
}

}  // namespace

void watch_folders(std::vector<fs::path> folders, Receiver<fs::path> more, Sender<ScanEvent> tx) {
    auto watch = create_watch();
    if (!watch) return;
    Watcher watcher(std::move(*watch), std::move(tx));
    for (const fs::path& folder : folders) watcher.add(folder);
    run(watcher, more);
}

void scan_and_watch(std::vector<fs::path> folders, KnownStamps known, Sender<ScanEvent> scan_tx,
                    Receiver<fs::path> more, Sender<ScanEvent> watch_tx, const std::function<void()>& scan_ended) {
    auto watch = create_watch();
    scan_folders(std::move(folders), std::move(scan_tx), std::move(known), watch ? &*watch : nullptr);
    if (scan_ended) scan_ended();
    if (!watch) return;
    platform::set_thread_name("watcher");
    Watcher watcher(std::move(*watch), std::move(watch_tx));
    run(watcher, more);
}

}  // namespace tolvaren
