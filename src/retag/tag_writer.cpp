// Writing a lookup's result into a file without ever leaving it half-written:
// the tags are written into a copy beside the file, which is flushed and then
// renamed over the original in one step.
#include <system_error>
#include <utility>

#include "platform/file_identity.h"
#include "platform/file_replace.h"
#include "retag/audio_region.h"
#include "retag/tag_writer.h"
#include "retag/temp_files.h"
#include "tags/tags.h"

namespace tolvaren {

namespace fs = std::filesystem;

namespace {

// The temporary copy, removed on every way out but the successful rename,
// and forgotten by the register of copies either way.
struct TempCopy {
    fs::path path;
    bool renamed = false;

    explicit TempCopy(fs::path p) : path(std::move(p)) {}
    TempCopy(const TempCopy&) = delete;
    TempCopy& operator=(const TempCopy&) = delete;
    ~TempCopy() {
        std::error_code ec;
        if (!renamed) fs::remove(path, ec);
        temp_files::release(path);
    }
};

// The program is quitting: the copy is given up.
std::expected<void, std::string> go_on() {
    if (temp_files::stopping()) return std::unexpected(std::string("the program is quitting"));
    return {};
}

TagFields fields_of(const RecordingMatch& match) { return {match.title, match.artist, match.album}; }

}  // namespace

namespace {

// How a rewrite changes the chosen tag of an open file; applied to the
// original (to learn the change) and to its copy. False when nothing would
// change; an error stops the rewrite.
using Edit = std::function<std::expected<bool, std::string>(TagFile&)>;

// What `file` is left holding: `fields`, with its stamp now (none when it
// cannot be read).
FileMark mark_of(const fs::path& file, TagFields fields) {
    auto stamp = platform::file_stamp(file);
    return FileMark{std::move(fields), stamp ? std::optional(*stamp) : std::nullopt};
}

std::expected<FileMark, std::string> rewrite(const fs::path& path, const Edit& edit,
                                             const BeforeReplace& before_replace) {
    // Through a link, the file it points to is the one to replace: renaming
    // over the link itself would turn it into a separate file.
    std::error_code ec;
    const fs::path file = fs::canonical(path, ec);
    if (ec) return std::unexpected(ec.message());
    const auto before = platform::file_stamp(file);
    if (!before) return std::unexpected(before.error());

    AudioFormat format{};
    TagChange change;
    Duration length;
    {
        auto tags = TagFile::open(file);
        if (!tags) return std::unexpected(tags.error());
        change.kind = tags->tag_kind();
        change.before = tags->fields();
        auto edited = edit(*tags);
        if (!edited) return std::unexpected(edited.error());
        if (!*edited) {
            // It holds these values already; the stamp read before still
            // vouches for them.
            return FileMark{change.before, *before};
        }
        format = tags->format();
        change.after = tags->fields();
        length = tags->duration();
    }
    // Renaming needs only the folder's permission; the file's own decides.
    if (auto writable = platform::check_writable(file); !writable) return std::unexpected(writable.error());

    auto temp_path = temp_files::create(file.parent_path());
    if (!temp_path) return std::unexpected(temp_path.error());
    TempCopy temp{*temp_path};
    if (auto r = platform::copy_file_over(file, temp.path); !r) return std::unexpected(r.error());
    if (auto r = go_on(); !r) return std::unexpected(r.error());
    {
        // The copy's name ends in ".tmp": parse it as the original's format.
        auto copy = TagFile::open(temp.path, TagFile::Mode::ReadWrite, format);
        if (!copy) return std::unexpected(copy.error());
        if (auto edited = edit(*copy); !edited) return std::unexpected(edited.error());
        if (auto saved = copy->save(); !saved) return std::unexpected(saved.error());
        // Closed before it is checked, flushed and renamed.
        if (auto closed = copy->close(); !closed) return std::unexpected(closed.error());
    }
    // The copy must be the original with new tags: not cut short, its
    // audio untouched, and readable with the new values.
    if (auto same = same_audio(file, temp.path, format); !same) return std::unexpected(same.error());
    {
        auto copy = TagFile::open(temp.path, TagFile::Mode::Read, format);
        if (!copy) return std::unexpected("the written copy cannot be read back: " + copy.error());
        const TagFields got = copy->fields();
        if (got.title != change.after.title || got.artist != change.after.artist || got.album != change.after.album)
            return std::unexpected(std::string("the written copy does not hold the new tags"));
        if (copy->duration() != length) return std::unexpected(std::string("the written copy's length differs"));
    }
    if (auto r = platform::copy_permissions(file, temp.path); !r) return std::unexpected(r.error());
    if (auto r = platform::flush_to_disk(temp.path); !r) return std::unexpected(r.error());

    if (auto r = go_on(); !r) return std::unexpected(r.error());
    if (before_replace) {
        if (auto r = before_replace(change); !r) return std::unexpected(r.error());
    }
    if (auto r = go_on(); !r) return std::unexpected(r.error());
    // Someone else wrote the file since we read it (a tag editor, a download
    // still running): their version wins, ours is dropped.
    const auto now = platform::file_stamp(file);
    if (!now || *now != *before) return std::unexpected(std::string("the file changed while its tags were being written"));
    if (auto r = platform::replace_file(temp.path, file); !r) return std::unexpected(r.error());
    temp.renamed = true;
    return mark_of(file, change.after);
}

}  // namespace

std::expected<FileMark, std::string> write_tags(const fs::path& path, const RecordingMatch& match,
                                                const BeforeReplace& before_replace) {
    const TagFields fields = fields_of(match);
    return rewrite(
        path,
        [&fields](TagFile& tags) -> std::expected<bool, std::string> {
            tags.create_primary_tag();
            return tags.set_fields(fields);
        },
        before_replace);
}

std::expected<FileMark, std::string> restore_tags(const fs::path& path, const TagChange& change,
                                                  const BeforeReplace& before_replace) {
    return rewrite(
        path,
        [&change](TagFile& tags) -> std::expected<bool, std::string> {
            // A file that had no tag got the format's primary one, whatever
            // kind that is; otherwise the same kind must still be chosen.
            const bool same_tag = tags.tag_kind() && (!change.kind || tags.tag_kind() == change.kind);
            if (!same_tag || !(tags.fields() == change.after)) return std::unexpected(std::string(CHANGED_SINCE));
            return tags.put_fields(change.before);
        },
        before_replace);
}

}  // namespace tolvaren
