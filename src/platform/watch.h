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
        Folder,  // a folder appeared below a watched one and is watched now;
                 // the files directly in it are new (Linux: each new folder
                 // of a tree is reported on its own, each real folder once)
        Tree,    // the same for a whole tree: every file below `path` is new
                 // (Windows, which watches trees rather than folders)
        Gone,    // `path` was deleted or moved out of the watched folders
                 // (a folder: everything below it, no longer watched)
        Moved,   // `path` was renamed or moved to `to`, inside the watched
                 // folders (a folder: everything below it moved along and is
                 // watched under its new path; its files are not reported)
        Lost,    // the system dropped changes below `path`, a watched folder
        Limit,   // a new folder below `path` could not be watched: the
                 // system's limit of watches was reached (see add_tree)
    };
    Kind kind = Kind::File;
    std::filesystem::path path;
    std::filesystem::path to;  // Moved: the new path
    // Gone, Moved: `path` was a folder (or a link to one). Windows cannot
    // tell for a path that is gone and says true there.
    bool folder = false;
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

    // Watches `root` and every folder below it, links to folders followed:
    // each real folder is watched once, under the first path that reaches
    // it, and a folder already watched is not entered again (so a link back
    // to an ancestor ends there). On failure nothing below `root` stays
    // watched.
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
    // below it. The two halves of a rename may come in two waits: a name
    // moved away is reported Gone only when no new name followed it by the
    // end of the next wait, which is then kept short.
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
