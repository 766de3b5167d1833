/*
 * Lists a folder one entry at a time and reads the stamps of single entries on request. Opening a
 * listing already fetches its first entry, so the state holds one entry ahead: next hands that out
 * after fetching its successor. Child folders and stamps are reached by joining a name to the
 * stored path, so they follow whatever that path names at the time of the call.
 */
#include "platform/folder_listing.h"

#include "platform/windows_error.h"

namespace tolvaren::platform {

namespace fs = std::filesystem;

// Windows lists a folder by its path; the entries' stamps need a handle
// each, opened by path as well.
struct FolderListing::State {
    fs::path dir;
    FolderId id;
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW data{};
    // True while data holds an entry that next has not yet consumed.
    bool have_data = false;

    ~State() {
        if (find != INVALID_HANDLE_VALUE) FindClose(find);
    }

    // Returns null when the folder has no id, but a state with an invalid find handle when the
    // listing cannot start; open turns both into nullopt.
    static std::unique_ptr<State> from(fs::path dir) {
        auto id = folder_id(dir);
        if (!id) return nullptr;
        auto state = std::make_unique<State>();
        state->dir = std::move(dir);
        state->id = *id;
        state->find = FindFirstFileExW((state->dir / L"*").c_str(), FindExInfoBasic, &state->data,
                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
        state->have_data = state->find != INVALID_HANDLE_VALUE;
        return state;
    }
};

FolderListing::FolderListing(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// Defaulted here, where State is complete, as unique_ptr needs for deletion. A moved-from listing
// has a null state_, so it may only be assigned to or destroyed.
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

std::optional<FolderListing> FolderListing::open(const fs::path& dir) {
    auto state = State::from(dir);
    if (!state || state->find == INVALID_HANDLE_VALUE) return std::nullopt;
    return FolderListing(std::move(state));
}

std::optional<FolderListing> FolderListing::open_child(const NativeString& name) const {
    return open(state_->dir / name);
}

FolderId FolderListing::id() const noexcept { return state_->id; }

bool FolderListing::next(NativeString& name, EntryType& type) {
    State& s = *state_;
    while (s.have_data) {
        // Copied first, because FindNextFileW overwrites s.data.
        const WIN32_FIND_DATAW current = s.data;
        // Any failure here ends the listing after the current entry, so an error looks the same as
        // the end of the folder.
        s.have_data = FindNextFileW(s.find, &s.data) != 0;
        const wchar_t* n = current.cFileName;
        // Skips only "." and "..": ".git" fails the test at its second character, "..." at its
        // third.
        if (n[0] == L'.' && (n[1] == L'\0' || (n[1] == L'.' && n[2] == L'\0'))) continue;
        name.assign(n);
        const DWORD attributes = current.dwFileAttributes;
        // Tested before the directory bit, since a junction carries both and would otherwise be
        // listed as a plain folder.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) type = EntryType::Unknown;  // a link or junction
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY) type = EntryType::Folder;
        else type = EntryType::File;
        return true;
    }
    return false;
}

std::optional<EntryStat> FolderListing::stat(const NativeString& name) const {
    const fs::path path = state_->dir / name;
    // Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS. Without
    // FILE_FLAG_OPEN_REPARSE_POINT a link is followed, so the result describes its target.
    Handle h(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandle(h.h, &info) || !GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic))
        return std::nullopt;
    // Index and size arrive as 32-bit halves, widened before the shift: high 1 and low 5 make
    // 4294967301.
    EntryStat out;
    // The same figures as file_stamp: file times count 100 ns steps.
    out.stamp = FileStamp{info.dwVolumeSerialNumber,
                          (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                          (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                          basic.LastWriteTime.QuadPart * 100, basic.ChangeTime.QuadPart * 100};
    out.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.regular = !out.folder;
    return out;
}

}  // namespace tolvaren::platform
