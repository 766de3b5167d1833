#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/watch.h"

namespace tolvaren::platform {

namespace fs = std::filesystem;

namespace {

// Folders report what appears in them, what leaves them (deleted or moved
// away) and what is renamed; a file written in place reports each write and
// its close; a rename into the folder is a complete file. A folder's own end
// comes as IN_IGNORED, which every watch reports unasked.
constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// How long a name moved away may wait for its new name once the wait after
// the one that read it has begun: the kernel queues both halves of a rename
// at once, so they are at most one read apart.
constexpr std::chrono::milliseconds kPairing{50};

using Identity = std::pair<dev_t, ino_t>;

// Whether `path` is `dir` itself or a path below it.
bool at_or_below(const fs::path& path, const fs::path& dir) {
    const std::string& p = path.native();
    const std::string& d = dir.native();
    if (!p.starts_with(d)) return false;
    return p.size() == d.size() || p[d.size()] == '/' || d.ends_with('/');
}

// `path`, at or below `from`, as it reads once `from` is called `to`.
fs::path rebased(const fs::path& path, const fs::path& from, const fs::path& to) {
    return fs::path(to.native() + path.native().substr(from.native().size()));
}

enum class Added { Now, Skipped, Refused };

WatchEvent news(WatchEvent::Kind kind, fs::path path, fs::path to = {}, bool folder = false) {
    return WatchEvent{kind, std::move(path), std::move(to), folder};
}

}  // namespace

struct FolderWatch::State {
    // A watched folder: the path it is reported under, and which real
    // folder it is, as it was when the watch was added (once the folder is
    // gone its path leads nowhere, or to another folder).
    struct Folder {
        fs::path path;
        Identity id;
    };
    // A name moved away whose new name has not been read yet, from the
    // wait numbered `round`.
    struct Leaving {
        uint32_t cookie = 0;
        fs::path path;
        bool folder = false;
        uint64_t round = 0;
    };

    int fd = -1;
    std::unordered_map<int, Folder> folders;  // by watch descriptor
    std::map<Identity, int> watched;          // each real folder once, with its descriptor
    std::vector<fs::path> roots;
    std::unordered_set<std::string> writing;  // created or written, not closed yet
    // Folders added one by one (add_folder), by their root; roots refused
    // for the limit; what the next wait reports first.
    std::map<fs::path, std::vector<int>> by_root;
    std::set<fs::path> refused;
    std::vector<WatchEvent> queued;
    std::vector<Leaving> leaving;
    uint64_t round = 0;
    // Folders found under a new path before the rename that took them there
    // was read (see add_one), with the wait that found them: that rename is
    // followed already.
    std::map<fs::path, uint64_t> found_moved;

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Adds one folder unless it is already watched (under any path); errno
    // is set when the system refused. A folder watched under a path that no
    // longer leads to it was moved into a folder before that one was
    // watched, so no new name was reported for it: its watches follow it
    // here, reported in `events` as Moved.
    Added add_one(const fs::path& dir, std::vector<int>& added, std::vector<WatchEvent>* events) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Added::Skipped;  // gone meanwhile
        const Identity id{st.st_dev, st.st_ino};
        if (auto known = watched.find(id); known != watched.end()) {
            const auto folder = folders.find(known->second);
            if (events != nullptr && folder != folders.end()) follow_if_moved(folder->second.path, dir, id, *events);
            return Added::Skipped;
        }
        const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
        if (wd < 0) return errno == ENOSPC || errno == ENOMEM ? Added::Refused : Added::Skipped;
        // A descriptor we hold already is a folder watched under another
        // identity, which the checks above leave no room for: keep the first.
        if (!folders.emplace(wd, Folder{dir, id}).second) return Added::Skipped;
        watched.emplace(id, wd);
        added.push_back(wd);
        return Added::Now;
    }

    void follow_if_moved(const fs::path& old, const fs::path& now, Identity id, std::vector<WatchEvent>& events) {
        if (old == now) return;
        // Reached by a link, the folder is still where it was watched.
        struct stat st {};
        if (::stat(old.c_str(), &st) == 0 && Identity{st.st_dev, st.st_ino} == id) return;
        fs::path from = old;  // `old` belongs to the descriptor renamed next
        rename(from, now);
        found_moved[from] = round;
        events.push_back(news(WatchEvent::Kind::Moved, std::move(from), now, true));
    }

    // Watches `root` and the folders below it that are not watched yet,
    // reporting each one as a Folder in `events` when given (and folders
    // that moved here, see add_one); on the limit removes what it added.
    std::expected<void, WatchError> add_tree(const fs::path& root, std::vector<WatchEvent>* events = nullptr) {
        std::vector<fs::path> fresh;
        std::vector<int> added;
        std::vector<fs::path> stack{root};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            const Added result = add_one(dir, added, events);
            if (result == Added::Refused) {
                const int err = errno;
                for (int wd : added) {
                    ::inotify_rm_watch(fd, wd);
                    forget(wd);
                }
                return std::unexpected(WatchError{err == ENOSPC, std::strerror(err)});
            }
            // A folder watched before is not entered again: through a link
            // back to an ancestor the walk would never end.
            if (result == Added::Skipped) continue;
            std::error_code ec;
            constexpr auto options = fs::directory_options::follow_directory_symlink |
                                     fs::directory_options::skip_permission_denied;
            for (fs::directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                if (it->is_directory(type_ec)) stack.push_back(it->path());
            }
            fresh.push_back(std::move(dir));
        }
        if (events != nullptr)
            for (fs::path& dir : fresh) events->push_back(news(WatchEvent::Kind::Folder, std::move(dir)));
        return {};
    }

    // Drops what is known of a watch the system has ended or was told to end.
    void forget(int wd) {
        auto it = folders.find(wd);
        if (it == folders.end()) return;
        if (auto id = watched.find(it->second.id); id != watched.end() && id->second == wd) watched.erase(id);
        folders.erase(it);
    }

    // Ends the watches at or below `path`, which has left the watched
    // folders; true when there were some (it was a folder).
    bool drop(const fs::path& path) {
        std::vector<int> ending;
        for (const auto& [wd, folder] : folders)
            if (at_or_below(folder.path, path)) ending.push_back(wd);
        for (int wd : ending) {
            // A folder deleted has ended its watch already: the call fails
            // harmlessly.
            ::inotify_rm_watch(fd, wd);
            forget(wd);
        }
        std::erase_if(writing, [&](const std::string& file) { return at_or_below(file, path); });
        return !ending.empty();
    }

    // Follows a rename from `from` to `to`: the watches at or below `from`
    // are reported under `to` from now on. True when there were some. (A
    // folder the rename replaced was empty; its watch ends by itself.)
    bool rename(const fs::path& from, const fs::path& to) {
        bool any = false;
        for (auto& [wd, folder] : folders) {
            if (!at_or_below(folder.path, from)) continue;
            folder.path = rebased(folder.path, from, to);
            any = true;
        }
        std::unordered_set<std::string> moved_writing;
        for (auto it = writing.begin(); it != writing.end();) {
            if (at_or_below(*it, from)) {
                moved_writing.insert(rebased(*it, from, to).native());
                it = writing.erase(it);
            } else {
                ++it;
            }
        }
        writing.merge(moved_writing);
        return any;
    }

    // Names moved away in an earlier wait whose new name never came have
    // left the watched folders.
    void settle_leaving(std::vector<WatchEvent>& events) {
        // The rename behind a folder found moved is read in the same wait
        // or the next, and settled at the latest in the one after.
        std::erase_if(found_moved, [&](const auto& found) { return found.second + 2 < round; });
        for (auto it = leaving.begin(); it != leaving.end();) {
            if (it->round == round) {
                ++it;
                continue;
            }
            if (found_moved.erase(it->path) != 0) {
                it = leaving.erase(it);
                continue;
            }
            const bool had_watches = drop(it->path);
            events.push_back(news(WatchEvent::Kind::Gone, std::move(it->path), {}, it->folder || had_watches));
            it = leaving.erase(it);
        }
    }

    void take(const inotify_event& ev, std::vector<WatchEvent>& events) {
        if (ev.mask & IN_Q_OVERFLOW) {
            for (const fs::path& r : roots) events.push_back(news(WatchEvent::Kind::Lost, r));
            return;
        }
        if (ev.mask & IN_IGNORED) {
            forget(ev.wd);
            return;
        }
        auto folder = folders.find(ev.wd);
        if (folder == folders.end() || ev.len == 0) return;
        fs::path path = folder->second.path / ev.name;
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;
        if (ev.mask & IN_MOVED_FROM) {
            leaving.push_back({ev.cookie, std::move(path), is_dir, round});
            return;
        }
        if (ev.mask & IN_MOVED_TO) {
            auto from = std::find_if(leaving.begin(), leaving.end(),
                                     [&](const Leaving& l) { return l.cookie == ev.cookie; });
            if (from != leaving.end()) {
                fs::path old = std::move(from->path);
                const bool was_dir = from->folder;
                leaving.erase(from);
                if (found_moved.erase(old) != 0) return;
                // A link to a folder is renamed as a file, but the watches
                // below it follow all the same.
                const bool had_watches = rename(old, path);
                writing.erase(path.native());
                const bool folder_moved = was_dir || had_watches;
                events.push_back(news(WatchEvent::Kind::Moved, std::move(old), std::move(path), folder_moved));
                return;
            }
            // Moved in from outside: news like a new name.
        }
        if (ev.mask & IN_DELETE) {
            const bool had_watches = drop(path);
            events.push_back(news(WatchEvent::Kind::Gone, std::move(path), {}, is_dir || had_watches));
            return;
        }
        if (is_dir) {
            if (!(ev.mask & (IN_CREATE | IN_MOVED_TO))) return;
            if (auto added = add_tree(path, &events); !added) {
                const fs::path* root = root_of(path);
                if (added.error().limit) events.push_back(news(WatchEvent::Kind::Limit, root ? *root : path));
            }
            return;
        }
        if (ev.mask & (IN_CREATE | IN_MODIFY)) writing.insert(path.native());
        if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) writing.erase(path.native());
        events.push_back(news(WatchEvent::Kind::File, std::move(path)));
    }

    const fs::path* root_of(const fs::path& dir) const {
        for (const fs::path& r : roots) {
            auto mismatch = std::mismatch(r.begin(), r.end(), dir.begin(), dir.end());
            if (mismatch.first == r.end()) return &r;
        }
        return roots.empty() ? nullptr : &roots.front();
    }
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() = default;

std::expected<FolderWatch, std::string> FolderWatch::create() {
    auto state = std::make_unique<State>();
    state->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    return FolderWatch(std::move(state));
}

std::expected<void, WatchError> FolderWatch::add_tree(const fs::path& root) {
    auto added = state_->add_tree(root);
    if (added) state_->roots.push_back(root);
    return added;
}

std::expected<void, WatchError> FolderWatch::add_folder(const fs::path::string_type& dir, FolderId id,
                                                        const fs::path& root) {
    State& s = *state_;
    if (s.refused.contains(root)) return std::unexpected(WatchError{true, "too many folders to watch"});
    const Identity identity{static_cast<dev_t>(id.volume), static_cast<ino_t>(id.file)};
    if (s.watched.contains(identity)) return {};
    const int wd = ::inotify_add_watch(s.fd, dir.c_str(), kMask);
    if (wd < 0) {
        const int err = errno;
        if (err != ENOSPC && err != ENOMEM) return {};  // an unreadable folder: nothing to watch there
        for (int added : s.by_root[root]) {
            ::inotify_rm_watch(s.fd, added);
            s.forget(added);
        }
        s.by_root.erase(root);
        std::erase(s.roots, root);
        s.refused.insert(root);
        s.queued.push_back(news(WatchEvent::Kind::Limit, root));
        return std::unexpected(WatchError{true, std::strerror(err)});
    }
    if (s.folders.emplace(wd, State::Folder{fs::path(dir), identity}).second) {
        s.watched.emplace(identity, wd);
        s.by_root[root].push_back(wd);
    }
    if (std::find(s.roots.begin(), s.roots.end(), root) == s.roots.end()) s.roots.push_back(root);
    return {};
}

std::vector<WatchEvent> FolderWatch::wait(std::chrono::milliseconds timeout) {
    State& s = *state_;
    ++s.round;
    std::vector<WatchEvent> events = std::exchange(s.queued, {});
    if (!events.empty()) timeout = std::chrono::milliseconds(0);
    if (!s.leaving.empty()) timeout = std::min(timeout, kPairing);
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) > 0) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(s.fd, buffer, sizeof buffer);
            if (n <= 0) break;  // drained (EAGAIN)
            for (ssize_t at = 0; at < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                s.take(*ev, events);
            }
        }
    }
    s.settle_leaving(events);
    return events;
}

bool FolderWatch::being_written(const fs::path& file) { return state_->writing.contains(file.native()); }

}  // namespace tolvaren::platform
