// Reading folders for the scan at the cost of the listing itself: a folder
// is opened relative to its parent, entries come with the type the listing
// gives, and an entry's stamp is read relative to its folder, so a walk
// over many folders does not look every full path up again. One listing
// belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "platform/file_identity.h"

namespace tolvaren::platform {

using NativeString = std::filesystem::path::string_type;

// What the listing tells of an entry without looking at it: Unknown for a
// link (or a file system that does not say), which stat() resolves.
enum class EntryType { File, Folder, Other, Unknown };

// An entry's stamp and type, links followed.
struct EntryStat {
    FileStamp stamp;
    bool folder = false;
    bool regular = false;
};

class FolderListing {
public:
    // Opens the folder `dir` (links followed); none when it cannot be read.
    static std::optional<FolderListing> open(const std::filesystem::path& dir);

    FolderListing(FolderListing&&) noexcept;
    FolderListing& operator=(FolderListing&&) noexcept;
    ~FolderListing();

    // Opens this folder's entry `name` as a folder (links followed); none
    // when it is not one or cannot be read.
    std::optional<FolderListing> open_child(const NativeString& name) const;

    // Which folder this is, however it was reached.
    FolderId id() const noexcept;

    // The next entry ("." and ".." left out); false at the end or when the
    // listing broke off (what was listed stays listed).
    bool next(NativeString& name, EntryType& type);

    // The stamp and type of this folder's entry `name`; none when it is gone
    // or cannot be read (a broken link).
    std::optional<EntryStat> stat(const NativeString& name) const;

private:
    struct State;
    explicit FolderListing(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state_;
};

}  // namespace tolvaren::platform
