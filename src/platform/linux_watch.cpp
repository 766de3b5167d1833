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

// Folders report what appears in them; a file written in place reports each
// write and its close; a rename into the folder is a complete file.
constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;

using Identity = std::pair<dev_t, ino_t>;

}  // namespace

struct FolderWatch::State {
    int fd = -1;
    std::unordered_map<int, fs::path> folders;  // by watch descriptor
    std::set<Identity> watched;                 // each real folder once
    std::vector<fs::path> roots;
    std::unordered_set<std::string> writing;    // created or written, not closed yet
    // Folders added one by one (add_folder), by their root; roots refused
    // for the limit; what the next wait reports first.
    std::map<fs::path, std::vector<int>> by_root;
    std::set<fs::path> refused;
    std::vector<WatchEvent> queued;

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Adds one folder; false with errno set when the system refused.
    bool add_one(const fs::path& dir, std::vector<int>& added) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;  // gone meanwhile: nothing to watch
        if (!watched.insert({st.st_dev, st.st_ino}).second) return true;
        const int wd = ::inotify_add_watch(fd, dir.c_str(), kMask);
        if (wd < 0) {
            watched.erase({st.st_dev, st.st_ino});
            return errno != ENOSPC && errno != ENOMEM ? true : false;
        }
        // The same folder under a path already watched gives the same
        // descriptor: the first path stays.
        if (folders.emplace(wd, dir).second) added.push_back(wd);
        return true;
    }

    // Watches `root` and the folders below it; on the limit removes what it added.
    std::expected<void, WatchError> add_tree(const fs::path& root) {
        std::vector<int> added;
        std::vector<fs::path> stack{root};
        while (!stack.empty()) {
            fs::path dir = std::move(stack.back());
            stack.pop_back();
            if (!add_one(dir, added)) {
                const int err = errno;
                for (int wd : added) {
                    ::inotify_rm_watch(fd, wd);
                    forget(wd);
                }
                return std::unexpected(WatchError{err == ENOSPC, std::strerror(err)});
            }
            std::error_code ec;
            constexpr auto options = fs::directory_options::follow_directory_symlink |
                                     fs::directory_options::skip_permission_denied;
            for (fs::directory_iterator it(dir, options, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                if (it->is_directory(type_ec)) stack.push_back(it->path());
            }
        }
        return {};
    }

    void forget(int wd) {
        auto it = folders.find(wd);
        if (it == folders.end()) return;
        struct stat st {};
        if (::stat(it->second.c_str(), &st) == 0) watched.erase({st.st_dev, st.st_ino});
        folders.erase(it);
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
        s.queued.push_back({WatchEvent::Kind::Limit, root});
        return std::unexpected(WatchError{true, std::strerror(err)});
    }
    s.watched.insert(identity);
    if (s.folders.emplace(wd, fs::path(dir)).second) s.by_root[root].push_back(wd);
    if (std::find(s.roots.begin(), s.roots.end(), root) == s.roots.end()) s.roots.push_back(root);
    return {};
}

std::vector<WatchEvent> FolderWatch::wait(std::chrono::milliseconds timeout) {
    std::vector<WatchEvent> events = std::exchange(state_->queued, {});
    if (!events.empty()) timeout = std::chrono::milliseconds(0);
    pollfd p{state_->fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return events;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(state_->fd, buffer, sizeof buffer);
        if (n <= 0) break;  // drained (EAGAIN)
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                for (const fs::path& r : state_->roots) events.push_back({WatchEvent::Kind::Lost, r});
                continue;
            }
            if (ev->mask & IN_IGNORED) {
                state_->forget(ev->wd);
                continue;
            }
            auto folder = state_->folders.find(ev->wd);
            if (folder == state_->folders.end() || ev->len == 0) continue;
            fs::path path = folder->second / ev->name;
            if (ev->mask & IN_ISDIR) {
                if (!(ev->mask & (IN_CREATE | IN_MOVED_TO))) continue;
                if (auto added = state_->add_tree(path); !added) {
                    const fs::path* root = state_->root_of(path);
                    if (added.error().limit) events.push_back({WatchEvent::Kind::Limit, root ? *root : path});
                    continue;
                }
                events.push_back({WatchEvent::Kind::Folder, std::move(path)});
                continue;
            }
            if (ev->mask & (IN_CREATE | IN_MODIFY)) state_->writing.insert(path.native());
            if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) state_->writing.erase(path.native());
            events.push_back({WatchEvent::Kind::File, std::move(path)});
        }
    }
    return events;
}

bool FolderWatch::being_written(const fs::path& file) { return state_->writing.contains(file.native()); }

}  // namespace tolvaren::platform
