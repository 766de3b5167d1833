// Writing a lookup's result into a file without ever leaving it half-written:
// the tags are written into a copy beside the file, which is flushed and then
// renamed over the original in one step.
#include <system_error>
#include <utility>

#include "library/tagger.h"
#include "library/tags.h"
#include "platform/platform.h"

namespace tolvaren {

namespace fs = std::filesystem;

namespace {

// What tells us that someone else changed the file meanwhile.
struct Stamp {
    uintmax_t size = 0;
    fs::file_time_type modified;

    friend bool operator==(const Stamp&, const Stamp&) = default;
};

std::expected<Stamp, std::string> stamp_of(const fs::path& file) {
    std::error_code ec;
    Stamp s;
    s.size = fs::file_size(file, ec);
    if (!ec) s.modified = fs::last_write_time(file, ec);
    if (ec) return std::unexpected(ec.message());
    return s;
}

// The temporary copy, removed on every way out but the successful rename.
struct TempCopy {
    fs::path path;
    bool renamed = false;

    explicit TempCopy(fs::path p) : path(std::move(p)) {}
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        std::error_code ec;
        if (!renamed) fs::remove(path, ec);
    }
};

TagFields fields_of(const RecordingMatch& match) { return {match.title, match.artist, match.album}; }

}  // namespace

std::expected<void, std::string> write_tags(const fs::path& path, const RecordingMatch& match,
                                            const std::function<void()>& before_replace) {
    // Through a link, the file it points to is the one to replace: renaming
    // over the link itself would turn it into a separate file.
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    const auto before = stamp_of(file);
    if (!before) return std::unexpected(before.error());

    AudioFormat format{};
    {
        auto tags = TagFile::open(file);
        if (!tags) return std::unexpected(tags.error());
        tags->create_primary_tag();
        if (!tags->set_fields(fields_of(match))) return {};  // it holds these values already
        format = tags->format();
    }
    // Renaming needs only the folder's permission; the file's own decides.
    if (auto writable = platform::check_writable(file); !writable) return writable;

    auto temp_path = platform::create_temp_file(file.parent_path());
    if (!temp_path) return std::unexpected(temp_path.error());
    TempCopy temp{*temp_path};
    if (auto r = platform::copy_file_over(file, temp.path); !r) return r;
    {
        // The copy's name ends in ".tmp": parse it as the original's format.
        auto copy = TagFile::open(temp.path, TagFile::Mode::ReadWrite, format);
        if (!copy) return std::unexpected(copy.error());
        copy->create_primary_tag();
        copy->set_fields(fields_of(match));
        if (auto saved = copy->save(); !saved) return saved;
    }  // closed before it is flushed and renamed
    if (auto r = platform::copy_permissions(file, temp.path); !r) return r;
    if (auto r = platform::flush_to_disk(temp.path); !r) return r;

    if (before_replace) before_replace();
    // Someone else wrote the file since we read it (a tag editor, a download
    // still running): their version wins, ours is dropped.
    const auto now = stamp_of(file);
    if (!now || *now != *before) return std::unexpected(std::string("the file changed while its tags were being written"));
    if (auto r = platform::replace_file(temp.path, file); !r) return r;
    temp.renamed = true;
    return {};
}

}  // namespace tolvaren
