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

// How a rewrite changes the tags of an open file; applied to the original
// (to learn the change) and to its copy. It fills in the change's album
// artist and other tags (the rewrite itself reads the chosen tag's fields
// before and after) and leaves the chosen tag in use. False when nothing
// would change; an error stops the rewrite.
using Edit = std::function<std::expected<bool, std::string>(TagFile&, TagChange&)>;

// Whether the tag in use holds `fields` and, when it was changed, the album
// artist it was given.
bool holds(const TagFile& tags, const TagFields& fields, const std::optional<AlbumArtistChange>& album_artist) {
    return tags.fields() == fields && (!album_artist || tags.album_artist() == album_artist->after);
}

// Whether an open file holds everything `change` leaves in it: the chosen
// tag's new values and those of each other tag it changed. Leaves the chosen
// tag in use.
bool holds_change(TagFile& tags, const TagChange& change) {
    bool ok = tags.use_tag(std::nullopt) && holds(tags, change.after, change.album_artist);
    for (const OtherTagChange& other : change.others)
        ok = ok && tags.use_tag(other.kind) && holds(tags, other.after, other.album_artist);
    tags.use_tag(std::nullopt);
    return ok;
}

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
        auto edited = edit(*tags, change);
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
        TagChange again{copy->tag_kind(), copy->fields(), {}};
        if (auto edited = edit(*copy, again); !edited) return std::unexpected(edited.error());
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
        if (!holds_change(*copy, change))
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

namespace {

// Sets `fields` in the tag in use. Its album artist follows a new artist when
// it named the old one (an album by one artist stays that artist's album);
// how it changed is put into `album_artist`. Returns whether the tag changed.
bool set_with_album_artist(TagFile& tags, const TagFields& fields, std::optional<AlbumArtistChange>& album_artist) {
    const std::optional<std::string> old_artist = tags.fields().artist;
    bool changed = tags.set_fields(fields);
    const std::optional<std::string> new_artist = tags.fields().artist;
    const std::optional<std::string> was = tags.album_artist();
    if (old_artist && new_artist && old_artist != new_artist && was == old_artist &&
        tags.put_album_artist(new_artist)) {
        album_artist = AlbumArtistChange{was, tags.album_artist()};
        changed = true;
    }
    return changed;
}

}  // namespace

std::expected<FileMark, std::string> write_tags(const fs::path& path, const RecordingMatch& match,
                                                const BeforeReplace& before_replace) {
    const TagFields fields = fields_of(match);
    return rewrite(
        path,
        [&fields](TagFile& tags, TagChange& change) -> std::expected<bool, std::string> {
            tags.create_primary_tag();
            bool changed = set_with_album_artist(tags, fields, change.album_artist);
            for (const TagKind kind : tags.other_tag_kinds()) {
                if (!tags.use_tag(kind)) continue;
                OtherTagChange other{kind, tags.fields(), {}, std::nullopt};
                if (!set_with_album_artist(tags, fields, other.album_artist)) continue;
                other.after = tags.fields();
                change.others.push_back(std::move(other));
                changed = true;
            }
            tags.use_tag(std::nullopt);
            return changed;
        },
        before_replace);
}

std::expected<FileMark, std::string> restore_tags(const fs::path& path, const TagChange& change,
                                                  const BeforeReplace& before_replace) {
    return rewrite(
        path,
        [&change](TagFile& tags, TagChange& undone) -> std::expected<bool, std::string> {
            // A file that had no tag got the format's primary one, whatever
            // kind that is; otherwise the same kind must still be chosen.
            const bool same_tag = tags.tag_kind() && (!change.kind || tags.tag_kind() == change.kind);
            // Every tag the re-tag changed must still hold what it wrote, or
            // the file is the user's now: nothing of it is undone.
            if (!same_tag || !holds_change(tags, change)) return std::unexpected(std::string(CHANGED_SINCE));
            auto put_back = [&](const TagFields& before, const std::optional<AlbumArtistChange>& album_artist,
                                std::optional<AlbumArtistChange>& undone_album_artist) {
                bool changed = tags.put_fields(before);
                if (album_artist) {
                    changed = tags.put_album_artist(album_artist->before) || changed;
                    undone_album_artist = AlbumArtistChange{album_artist->after, tags.album_artist()};
                }
                return changed;
            };
            bool changed = put_back(change.before, change.album_artist, undone.album_artist);
            for (const OtherTagChange& other : change.others) {
                tags.use_tag(other.kind);
                OtherTagChange back{other.kind, other.after, {}, std::nullopt};
                changed = put_back(other.before, other.album_artist, back.album_artist) || changed;
                back.after = tags.fields();
                undone.others.push_back(std::move(back));
            }
            tags.use_tag(std::nullopt);
            return changed;
        },
        before_replace);
}

}  // namespace tolvaren
