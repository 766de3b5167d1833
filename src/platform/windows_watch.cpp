#include "platform/watch.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "platform/windows_error.h"

namespace tolvaren::platform {

namespace fs = std::filesystem;

namespace {

// What a folder reports: names appearing, leaving and renamed (files and
// folders), and writes. A name moved between two folders of the tree is
// reported as leaving one and appearing in the other.
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kBufferBytes = 64 * 1024;

WatchEvent news(WatchEvent::Kind kind, fs::path path, fs::path to = {}, bool folder = false) {
    return WatchEvent{kind, std::move(path), std::move(to), folder};
}

// One watched tree: the folder's handle, opened for overlapped reads of its
// changes (the whole tree below it in one), and the read under way.
struct Tree {
    fs::path root;
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    bool reading = false;
    // A rename's old name whose new name has not been read yet (the two
    // may fall in two reads), with the wait that read it.
    std::optional<fs::path> renamed_from;
    uint64_t renamed_round = 0;

    Tree() = default;
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() {
        if (folder != INVALID_HANDLE_VALUE) {
            CancelIoEx(folder, &overlapped);
            // The read must be over before its buffer and event go.
            DWORD ignored = 0;
            if (reading) GetOverlappedResult(folder, &overlapped, &ignored, TRUE);
            CloseHandle(folder);
        }
        if (event != nullptr) CloseHandle(event);
    }

    bool read() {
        ResetEvent(event);
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event;
        reading = ReadDirectoryChangesW(folder, buffer.data(), kBufferBytes, TRUE, kFilter, nullptr, &overlapped,
                                        nullptr) != 0;
        return reading;
    }
};

bool is_folder(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Takes one change reported for `tree`.
void take(Tree& tree, DWORD action, const std::wstring& name, uint64_t round, std::vector<WatchEvent>& events) {
    fs::path path = tree.root / name;
    // An old name still without its new one when the next rename begins was
    // moved out of the tree.
    auto settle = [&] {
        if (tree.renamed_from) events.push_back(news(WatchEvent::Kind::Gone, std::move(*tree.renamed_from), {}, true));
        tree.renamed_from.reset();
    };
    switch (action) {
        case FILE_ACTION_RENAMED_OLD_NAME:
            settle();
            tree.renamed_from = std::move(path);
            tree.renamed_round = round;
            return;
        case FILE_ACTION_RENAMED_NEW_NAME:
            if (tree.renamed_from) {
                // The whole tree is watched from its root, so what is below a
                // folder renamed is reported under its new path by itself.
                fs::path from = std::move(*tree.renamed_from);
                tree.renamed_from.reset();
                const bool folder = is_folder(path);
                events.push_back(news(WatchEvent::Kind::Moved, std::move(from), std::move(path), folder));
                return;
            }
            break;  // moved in from outside: news like a new name
        case FILE_ACTION_REMOVED:
            // Whether it was a folder cannot be asked of a name that is gone.
            events.push_back(news(WatchEvent::Kind::Gone, std::move(path), {}, true));
            return;
        case FILE_ACTION_ADDED:
        case FILE_ACTION_MODIFIED: break;
        default: return;
    }
    if (is_folder(path)) {
        // A folder's own writes (its listing changing) are not news.
        if (action != FILE_ACTION_MODIFIED) events.push_back(news(WatchEvent::Kind::Tree, std::move(path)));
    } else {
        events.push_back(news(WatchEvent::Kind::File, std::move(path)));
    }
}

}  // namespace

struct FolderWatch::State {
    std::vector<std::unique_ptr<Tree>> trees;
    uint64_t round = 0;
};

FolderWatch::FolderWatch(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FolderWatch::FolderWatch(FolderWatch&&) noexcept = default;
FolderWatch& FolderWatch::operator=(FolderWatch&&) noexcept = default;
FolderWatch::~FolderWatch() = default;

std::expected<FolderWatch, std::string> FolderWatch::create() { return FolderWatch(std::make_unique<State>()); }

std::expected<void, WatchError> FolderWatch::add_tree(const fs::path& root) {
    // One handle watches the whole tree: Windows has no per-folder limit.
    // Waiting takes at most MAXIMUM_WAIT_OBJECTS trees.
    if (state_->trees.size() >= MAXIMUM_WAIT_OBJECTS)
        return std::unexpected(WatchError{true, "too many watched folders"});
    auto tree = std::make_unique<Tree>();
    tree->root = root;
    tree->folder = CreateFileW(root.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (tree->folder == INVALID_HANDLE_VALUE) return std::unexpected(WatchError{false, windows_error_text(GetLastError())});
    tree->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (tree->event == nullptr || !tree->read())
        return std::unexpected(WatchError{false, windows_error_text(GetLastError())});
    state_->trees.push_back(std::move(tree));
    return {};
}

std::expected<void, WatchError> FolderWatch::add_folder(const fs::path::string_type&, FolderId,
                                                        const fs::path& root) {
    // The root's handle covers the folders below it.
    for (const auto& tree : state_->trees)
        if (tree->root == root) return {};
    return add_tree(root);
}

std::vector<WatchEvent> FolderWatch::wait(std::chrono::milliseconds timeout) {
    std::vector<WatchEvent> events;
    auto& trees = state_->trees;
    const uint64_t round = ++state_->round;
    if (trees.empty()) {
        Sleep(static_cast<DWORD>(timeout.count()));
        return events;
    }
    // A rename's new name comes at once if at all.
    for (const auto& t : trees)
        if (t->renamed_from) timeout = std::min(timeout, std::chrono::milliseconds(50));
    std::vector<HANDLE> handles;
    for (const auto& t : trees) handles.push_back(t->event);
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                              static_cast<DWORD>(timeout.count()));
    // Every tree whose read has finished, not only the one that woke us.
    for (auto& tree : trees) {
        if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) break;
        DWORD bytes = 0;
        if (!tree->reading || !GetOverlappedResult(tree->folder, &tree->overlapped, &bytes, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
            // The read failed (the folder went, or the buffer overflowed):
            // what changed meanwhile is unknown.
            tree->reading = false;
            events.push_back(news(WatchEvent::Kind::Lost, tree->root));
            tree->read();
            continue;
        }
        tree->reading = false;
        if (bytes == 0) {
            // More changed than the buffer holds.
            events.push_back(news(WatchEvent::Kind::Lost, tree->root));
        } else {
            const auto* base = reinterpret_cast<const char*>(tree->buffer.data());
            for (DWORD at = 0;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
                const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
                take(*tree, info->Action, name, round, events);
                if (info->NextEntryOffset == 0) break;
                at += info->NextEntryOffset;
            }
        }
        tree->read();
    }
    // An old name left without its new one by the end of the wait after the
    // one that read it was moved out of the tree.
    for (auto& tree : trees) {
        if (!tree->renamed_from || tree->renamed_round == round) continue;
        events.push_back(news(WatchEvent::Kind::Gone, std::move(*tree->renamed_from), {}, true));
        tree->renamed_from.reset();
    }
    return events;
}

bool FolderWatch::being_written(const fs::path& file) {
    // Opening with read sharing only fails while anyone has the file open
    // for writing.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(h);
    return false;
}

}  // namespace tolvaren::platform
