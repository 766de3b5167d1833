#include "library/watcher.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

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

// Whether the path `path` is `dir` itself or a path below it.
bool at_or_below(PathView path, PathView dir) {
    if (!path.starts_with(dir)) return false;
    if (path.size() == dir.size()) return true;
    const auto next = path[dir.size()];
    return next == '/' || next == fs::path::preferred_separator || dir.ends_with('/') ||
           dir.ends_with(fs::path::preferred_separator);
}

// Adds the audio files directly in `dir` to `pending` as changed now.
void add_folder_files(const fs::path& dir, Pending& pending) {
    const auto now = Clock::now();
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (has_audio_extension(it->path()) && it->is_regular_file(type_ec)) pending[it->path().native()] = now;
    }
}

// Adds every audio file below `root` (links followed, each real folder once)
// to `pending` as changed now.
void add_tree_files(const fs::path& root, Pending& pending) {
    std::set<platform::FolderId> walked;
    std::vector<fs::path> stack{root};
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
            if (it->is_directory(type_ec)) stack.push_back(it->path());
        }
        add_folder_files(dir, pending);
    }
}

ScanEvent gone_event(PathString path) {
    ScanEvent ev;
    ev.kind = ScanEvent::Kind::Gone;
    ev.track.path = std::move(path);
    return ev;
}

ScanEvent moved_event(PathString from, PathString to) {
    ScanEvent ev;
    ev.kind = ScanEvent::Kind::Moved;
    ev.track.path = std::move(from);
    ev.to = std::move(to);
    return ev;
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
            if (!take(ev)) return false;
        }
        return read_settled();
    }

private:
    // Takes in one change; false when a send failed.
    bool take(platform::WatchEvent& ev) {
        switch (ev.kind) {
            case platform::WatchEvent::Kind::File:
                if (has_audio_extension(ev.path)) pending_[ev.path.native()] = Clock::now();
                return true;
            case platform::WatchEvent::Kind::Folder:
                // Files may have arrived before the folder was watched.
                add_folder_files(ev.path, pending_);
                return true;
            case platform::WatchEvent::Kind::Tree:
            case platform::WatchEvent::Kind::Lost: add_tree_files(ev.path, pending_); return true;
            case platform::WatchEvent::Kind::Limit: report_limit(ev.path); return true;
            case platform::WatchEvent::Kind::Gone: return gone(ev);
            case platform::WatchEvent::Kind::Moved: return moved(ev);
        }
        return true;
    }

    // Nothing at or below the path is read any more; the library hears of
    // it when tracks could be there.
    bool gone(const platform::WatchEvent& ev) {
        drop_pending(ev.path.native());
        if (!ev.folder && !has_audio_extension(ev.path)) return true;
        return tx_.send(gone_event(ev.path.native()));
    }

    // A folder's tracks follow it to its new path without being read again.
    // A file renamed is read again under its new name as well: a program
    // saving a file by writing a new one and renaming it over the old one
    // changed the tags. A name that is no longer audio has left the library;
    // a name that only now is audio is news like a new file.
    bool moved(const platform::WatchEvent& ev) {
        const PathString& from = ev.path.native();
        const PathString& to = ev.to.native();
        if (ev.folder) {
            std::vector<std::pair<PathString, Clock::time_point>> moving;
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (at_or_below(it->first, from)) {
                    moving.emplace_back(to + it->first.substr(from.size()), it->second);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            for (auto& [path, changed] : moving) pending_[std::move(path)] = changed;
            return tx_.send(moved_event(from, to));
        }
        pending_.erase(from);
        const bool was_audio = has_audio_extension(ev.path);
        const bool is_audio = has_audio_extension(ev.to);
        if (is_audio) pending_[to] = Clock::now();
        if (was_audio && is_audio) return tx_.send(moved_event(from, to));
        if (was_audio) return tx_.send(gone_event(from));
        return true;
    }

    void drop_pending(PathView path) {
        std::erase_if(pending_, [&](const auto& entry) { return at_or_below(entry.first, path); });
    }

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
