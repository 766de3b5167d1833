// Writing a lookup's match into a file's tag without ever leaving the file
// half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <optional>
#include <vector>

#include "platform/file_identity.h"
#include "retag/musicbrainz.h"
#include "tags/tags.h"

namespace tolvaren {

// A tag's album artist before and after a rewrite. The re-tag changes it
// only where it named the tag's artist, which it then keeps naming.
struct AlbumArtistChange {
    std::optional<std::string> before;
    std::optional<std::string> after;
    friend bool operator==(const AlbumArtistChange&, const AlbumArtistChange&) = default;
};

// What a rewrite does to one of the file's tags besides the chosen one:
// every tag the file carries gets the same values, as far as its kind can
// hold them (an ID3v1 field keeps 30 Latin-1 characters).
struct OtherTagChange {
    TagKind kind{};
    TagFields before;
    TagFields after;
    std::optional<AlbumArtistChange> album_artist;
    friend bool operator==(const OtherTagChange&, const OtherTagChange&) = default;
};

// What a rewrite does to a file's chosen tag: its kind (none when the file
// had no tag and the format's primary tag was made), and its title, artist
// and album before and after; its album artist when that changed too; and
// the file's other tags that changed.
struct TagChange {
    std::optional<TagKind> kind;
    TagFields before;
    TagFields after;
    std::optional<AlbumArtistChange> album_artist = std::nullopt;
    std::vector<OtherTagChange> others = {};
    friend bool operator==(const TagChange&, const TagChange&) = default;
};

// What a rewrite left in a file: the chosen tag's title, artist and album,
// and the file's stamp right after (none when it is not known; whoever
// compares then reads the fields). A file that still has this stamp holds
// these values; one whose fields differ was changed by someone else.
struct FileMark {
    TagFields fields;
    std::optional<platform::FileStamp> stamp;
    friend bool operator==(const FileMark&, const FileMark&) = default;
};

// Runs once the rewritten copy is complete and checked, just before it takes
// the original's place, with the change it makes. An error stops the write:
// the file stays as it was, and the write fails with that text.
using BeforeReplace = std::function<std::expected<void, std::string>(const TagChange&)>;

// Writes the match into the file's tag: the format's primary tag, else the
// first tag the file has, else a new primary tag. The title is always set,
// artist and album only when the match has them; other fields stay. Every
// other tag the file carries gets the same values, within its kind's limits,
// so that no reader finds the old ones there. A tag whose album artist was
// its artist keeps it so: the album artist becomes the new artist too. The file is replaced as a whole by a flushed copy (original
// permissions, owner, group and extended attributes kept), so it is never
// left half-written; the copy is read back first and must hold the same
// audio and the new tags. Succeeds without touching the file when it already
// holds exactly these values. Fails with a text, the file unchanged and the
// copy removed, when it cannot be parsed, the user may not write it or keep
// its owner and group ("file is read-only"), it was changed or replaced on
// disk meanwhile, any write fails (a full disk), or the program is quitting.
// `before_replace` runs just before the copy takes the original's place
// (the re-tag records the change there). Returns what the file holds now,
// written or already there. Any thread; the "tagger" thread calls it.
std::expected<FileMark, std::string> write_tags(const std::filesystem::path& path, const RecordingMatch& match,
                                                const BeforeReplace& before_replace = {});

// The text restore_tags fails with when the file no longer holds what the
// change wrote (the user or another program changed it since).
inline constexpr std::string_view CHANGED_SINCE = "changed since the re-tag, left alone";

// Undoes `change`: when the file's chosen tag still is of the change's kind
// and holds exactly its `after` fields (and album artist, when that
// changed), and each of its other tags that changed still holds its own
// `after` values, the same safe rewrite as write_tags makes each of them hold
// its `before` values again (absent ones removed). Fails with
// CHANGED_SINCE, the file untouched, when it holds anything else, and with
// write_tags' texts for the rest. Succeeds without writing when there is
// nothing to undo. Returns what the file holds now. Any thread; the
// "restorer" thread calls it.
std::expected<FileMark, std::string> restore_tags(const std::filesystem::path& path, const TagChange& change,
                                                  const BeforeReplace& before_replace = {});

}  // namespace tolvaren
