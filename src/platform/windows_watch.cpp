#include "platform/watch.h"

#include <algorithm>
#include <utility>

#include "platform/windows_error.h"

namespace tolvaren::platform {

namespace fs = std::filesystem;

namespace {

// What a folder reports: names appearing (new files and folders, renames)
// and writes.
constexpr DWORD kFilter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
constexpr DWORD kBufferBytes = 64 * 1024;

// One watched tree: the folder's handle, opened for overlapped reads of its
// changes (the whole tree below it in one), and the read under way.
struct Tree {
    fs::path root;
    HANDLE folder = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
    bool reading = false;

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

}  // namespace

struct FolderWatch::State {
    std::vector<std::unique_ptr<Tree>> trees;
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
    if (trees.empty()) {
        Sleep(static_cast<DWORD>(timeout.count()));
        return events;
    }
    std::vector<HANDLE> handles;
    for (const auto& t : trees) handles.push_back(t->event);
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE,
                                              static_cast<DWORD>(timeout.count()));
    if (woke == WAIT_TIMEOUT || woke == WAIT_FAILED) return events;
    // Every tree whose read has finished, not only the one that woke us.
    for (auto& tree : trees) {
        DWORD bytes = 0;
        if (!tree->reading || !GetOverlappedResult(tree->folder, &tree->overlapped, &bytes, FALSE)) {
            if (GetLastError() == ERROR_IO_INCOMPLETE) continue;
            // The read failed (the folder went, or the buffer overflowed):
            // what changed meanwhile is unknown.
            tree->reading = false;
            events.push_back({WatchEvent::Kind::Lost, tree->root});
            tree->read();
            continue;
        }
        tree->reading = false;
        if (bytes == 0) {
            // More changed than the buffer holds.
            events.push_back({WatchEvent::Kind::Lost, tree->root});
        } else {
            const auto* base = reinterpret_cast<const char*>(tree->buffer.data());
            for (DWORD at = 0;;) {
                const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(base + at);
                const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
                const DWORD action = info->Action;
                if (action == FILE_ACTION_ADDED || action == FILE_ACTION_MODIFIED ||
                    action == FILE_ACTION_RENAMED_NEW_NAME) {
                    fs::path path = tree->root / name;
                    if (is_folder(path)) {
                        // A folder's own writes (its listing changing) are not news.
                        if (action != FILE_ACTION_MODIFIED) events.push_back({WatchEvent::Kind::Folder, std::move(path)});
                    } else {
                        events.push_back({WatchEvent::Kind::File, std::move(path)});
                    }
                }
                if (info->NextEntryOffset == 0) break;
                at += info->NextEntryOffset;
            }
        }
        tree->read();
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
