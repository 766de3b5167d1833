/*
 * Lists a folder straight from the kernel's directory records and keeps its descriptor open, so
 * that children and entry details are looked up relative to it and not by full path. Opening
 * checks the descriptor and notes the folder's identity; next then hands out one buffered record
 * per call, refilling the buffer when it runs out. A listing that has been moved from has no state
 * left to use.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

#include "platform/folder_listing.h"

namespace tolvaren::platform {

namespace {

// The kernel's directory record (getdents64 has no glibc wrapper in Debian 12's glibc).
struct DirRecord {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

int64_t ns_of(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
    return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                     static_cast<uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

}  // namespace

struct FolderListing::State {
    int fd = -1;
    FolderId id;
    // Left uninitialised: the kernel fills it, and zeroing 32 KiB for each
    // of the tens of thousands of folders a library can hold was a cost of
    // its own in a rescan.
    static constexpr size_t kBufferSize = 32 * 1024;
    std::unique_ptr<char[]> buffer{new char[kBufferSize]};
    // Bytes the last read delivered, with at as the offset of the next record; both start at zero,
    // which forces a read on the first call.
    long filled = 0;
    long at = 0;
    bool ended = false;

    ~State() {
        if (fd >= 0) ::close(fd);
    }

    // Takes an open folder descriptor; none when it is not a folder.
    static std::unique_ptr<State> from(int fd) {
        if (fd < 0) return nullptr;
        auto state = std::make_unique<State>();
        // Owned from here on, so the early return below closes it.
        state->fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
        state->id = FolderId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        return state;
    }
};

FolderListing::FolderListing(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
FolderListing::FolderListing(FolderListing&&) noexcept = default;
FolderListing& FolderListing::operator=(FolderListing&&) noexcept = default;
FolderListing::~FolderListing() = default;

std::optional<FolderListing> FolderListing::open(const std::filesystem::path& dir) {
    auto state = State::from(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state) return std::nullopt;
    return FolderListing(std::move(state));
}

std::optional<FolderListing> FolderListing::open_child(const NativeString& name) const {
    auto state = State::from(::openat(state_->fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!state) return std::nullopt;
    return FolderListing(std::move(state));
}

FolderId FolderListing::id() const noexcept { return state_->id; }

bool FolderListing::next(NativeString& name, EntryType& type) {
    State& s = *state_;
    for (;;) {
        if (s.at >= s.filled) {
            if (s.ended) return false;
            s.filled = ::syscall(SYS_getdents64, s.fd, s.buffer.get(), State::kBufferSize);
            s.at = 0;
            // Zero is the end and a negative value an error; either one ends the listing for good.
            if (s.filled <= 0) {
                s.ended = true;
                return false;
            }
        }
        const auto* record = reinterpret_cast<const DirRecord*>(s.buffer.get() + s.at);
        // Records vary in length: with lengths 24 and 32 in 56 filled bytes, the offset goes 0,
        // 24, 56, then the buffer is refilled. Stepping before the dot test lets continue move on.
        s.at += record->d_reclen;
        const char* n = record->d_name;
        if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
        name.assign(n);
        switch (record->d_type) {
            case DT_REG: type = EntryType::File; break;
            case DT_DIR: type = EntryType::Folder; break;
            case DT_LNK:
            // A link's record does not tell what it points to, and some file systems report no
            // type.
            case DT_UNKNOWN: type = EntryType::Unknown; break;
            default: type = EntryType::Other; break;
        }
        return true;
    }
}

std::optional<EntryStat> FolderListing::stat(const NativeString& name) const {
    struct stat st {};
    // Flag 0 follows links, so a dangling link gives none.
    if (::fstatat(state_->fd, name.c_str(), &st, 0) != 0) return std::nullopt;
    return EntryStat{stamp_of(st), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)};
}

}  // namespace tolvaren::platform
