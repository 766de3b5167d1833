// Being told when files appear or change below some folders: inotify on
// Linux, ReadDirectoryChangesW on Windows. One FolderWatch belongs to one
// thread (the "watcher" thread).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_identity.h"

namespace tolvaren::platform {

struct WatchEvent {
    enum class Kind {
        File,    // a file was created, written, or moved in
        Folder,  // a folder appeared below a watched one; it is watched now
        Lost,    // the system dropped changes below `path`, a watched folder
        Limit,   // a new folder below `path` could not be watched: the
                 // system's limit of watches was reached (see add_tree)
    };
    Kind kind = Kind::File;
    std::filesystem::path path;
};

// Why a folder could not be watched: `limit` when it has more folders than
// the system lets one user watch.
struct WatchError {
    bool limit = false;
    std::string text;
};

class FolderWatch {
public:
    // A watch on nothing yet; fails with the system's description.
    static std::expected<FolderWatch, std::string> create();

    FolderWatch(FolderWatch&&) noexcept;
    FolderWatch& operator=(FolderWatch&&) noexcept;
    ~FolderWatch();

    // Watches `root` and every folder below it, links to folders followed (a
    // folder reached twice is watched once). On failure nothing below `root`
    // stays watched.
    std::expected<void, WatchError> add_tree(const std::filesystem::path& root);

    // Watches the one folder `dir` (of identity `id`) as part of the tree
    // under `root`, for a caller that walks the tree itself: Linux watches
    // each folder; Windows watches the whole tree when given its root and
    // ignores the folders below. When the system's limit of watches is
    // reached, nothing under `root` stays watched, later calls for `root`
    // fail at once, and the next wait reports Limit for `root`.
    std::expected<void, WatchError> add_folder(const std::filesystem::path::string_type& dir, FolderId id,
                                               const std::filesystem::path& root);

    // Waits up to `timeout` for changes and returns them (none when the time
    // ran out). A path is the watched folder's path joined with the names
    // below it.
    std::vector<WatchEvent> wait(std::chrono::milliseconds timeout);

    // Whether, as far as the system tells, a program may still be writing
    // `file`: Linux: it was created or written and not closed since; Windows:
    // it is open for writing.
    bool being_written(const std::filesystem::path& file);

private:
    struct State;
    explicit FolderWatch(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace tolvaren::platform
