// The temporary copies the tag writer makes beside audio files, kept track
// of so that none outlives the program: a quit removes the ones being
// written, and a start removes the ones a crashed or killed run left.
//
// Each copy's name is written to a journal file (beside the library
// database) and flushed to disk before the copy is created, and a line
// saying it is gone follows once it was renamed or removed. A start reads
// the journal, removes every recorded copy that is still there (only names
// of the form ".tolvaren-XXXXXX.tmp"), and begins it afresh. The journal
// is this process's own file: the tagger thread never touches the database.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace tolvaren::temp_files {

// Start-up, before any tag is written (UI thread): removes the copies an
// earlier run recorded in `journal` and left behind, then records this
// run's copies there. Returns how many copies were removed, or why the
// journal cannot be used (copies are then still made, without a record).
std::expected<size_t, std::string> use_journal(const std::filesystem::path& journal);

// Creates a new, empty file in `folder` named ".tolvaren-XXXXXX.tmp" (never
// an audio extension, so a scan skips it) and returns its path. It is
// recorded before it exists. Fails once `stop` was called, or when the
// record cannot be written. Any thread (the "tagger" thread).
std::expected<std::filesystem::path, std::string> create(const std::filesystem::path& folder);

// The copy `temp` was renamed or removed: it is forgotten. Any thread.
void release(const std::filesystem::path& temp);

// Whether `stop` was called: a writer gives its copy up at its next step.
bool stopping() noexcept;

// Quit (UI thread): no new copies are made; writers get up to `grace` to
// give theirs up, then the copies still there are removed.
void stop(std::chrono::milliseconds grace);

// Whether `name` is a name `create` gives.
bool is_temp_name(const std::filesystem::path& name);

}  // namespace tolvaren::temp_files
