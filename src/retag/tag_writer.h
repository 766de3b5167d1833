// Writing a lookup's match into a file's tag without ever leaving the file
// half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "retag/musicbrainz.h"

namespace tolvaren {

// Writes the match into the file's tag: the format's primary tag, else the
// first tag the file has, else a new primary tag. The title is always set,
// artist and album only when the match has them; other fields and other tags
// stay. The file is replaced as a whole by a flushed copy (original
// permissions, owner, group and extended attributes kept), so it is never
// left half-written; the copy is read back first and must hold the same
// audio and the new tags. Succeeds without touching the file when it already
// holds exactly these values. Fails with a text, the file unchanged and the
// copy removed, when it cannot be parsed, the user may not write it or keep
// its owner and group ("file is read-only"), it was changed or replaced on
// disk meanwhile, any write fails (a full disk), or the program is quitting.
// `before_replace` runs just before the copy takes the original's place (a
// seam for tests). Any thread; the "tagger" thread calls it.
std::expected<void, std::string> write_tags(const std::filesystem::path& path, const RecordingMatch& match,
                                            const std::function<void()>& before_replace = {});

}  // namespace tolvaren
