// The re-tag history: for every file the re-tag rewrote, the title, artist
// and album its tag held before, the values written, when, and in which run,
// so that the change can be undone. Beside them, in the table
// "tag_history_tags", the album artist when it followed the artist and the
// values of the file's other tags (TagChange's album_artist and others); a
// history without that table has records without them. Kept in the table "tag_history" of the
// library database, beside the library's own tables, and used only through
// the UI thread's connection.
//
// A record is made ("pending") and committed before its file is replaced, and
// marked "written" once the replacement is done. Restoring a file works the
// same way: its record is marked "restoring" before the earlier tags take the
// file's place, and "restored" once they have. A start after a crash in
// between settles both by what the file holds (reconcile_tag_history).
// The written records of the last HISTORY_RUNS runs that changed a file are
// kept; older ones are dropped. A restored record is never dropped: it is
// what keeps an undone match from being written again (was_restored_from);
// only its earlier values go once its run is that old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library/database.h"
#include "library/track.h"
#include "retag/tag_writer.h"

namespace tolvaren {

inline constexpr int64_t HISTORY_RUNS = 10;


enum class HistoryState { Pending, Written, Restoring, Restored };

struct HistoryRecord {
    int64_t id = 0;
    int64_t run = 0;
    PathString path;
    TagChange change;
    int64_t written_at = 0;  // seconds since 1970 (UTC)
    HistoryState state = HistoryState::Pending;
};

// The number of a new run: one above every run recorded so far.
DbResult<int64_t> next_history_run(const LibraryDb& db);

// Records, as pending, that `path` is about to get `change` in `run`; returns
// the record's id. Committed when it returns.
DbResult<int64_t> add_history(LibraryDb& db, int64_t run, const PathString& path, const TagChange& change,
                              int64_t written_at);

// Sets a record's state. Marking one written drops the written records of
// runs older than the last HISTORY_RUNS runs that have records, and the
// earlier values of restored records that old (the marker stays).
DbResult<void> set_history_state(LibraryDb& db, int64_t id, HistoryState state);

// Removes a record (its write did not happen).
DbResult<void> remove_history(LibraryDb& db, int64_t id);

// Every record in `state`, oldest first.
DbResult<std::vector<HistoryRecord>> history_records(const LibraryDb& db, HistoryState state);

// Whether the user restored `path` from exactly these written values before:
// the re-tag then leaves the file alone instead of writing them again.
DbResult<bool> was_restored_from(const LibraryDb& db, const PathString& path, const TagFields& written);

// What the re-tag or a restore last left in each file it wrote (or found
// already holding a match), by path: the table "retag_files". A file whose
// fields differ from its mark was changed by someone else since, and the
// re-tag leaves it alone; one that still holds its mark has nothing new for
// the start-up re-tag. Made with the library's other additions (see
// library/database.cpp), which give the files an older history knows about
// the values last written into them.
DbResult<void> set_file_mark(LibraryDb& db, const PathString& path, const FileMark& mark);
// The marks of `paths` (element i for paths[i]; none for a file without).
DbResult<std::vector<std::optional<FileMark>>> file_marks(const LibraryDb& db, const std::vector<PathString>& paths);

// Start-up, before a re-tag runs (UI thread): settles every pending and
// restoring record by what its file holds now.
// A pending record: a file with the written values was replaced (the record
// becomes written); one that still holds the earlier values was not (the
// record goes). A file holding anything else was rewritten by someone,
// perhaps after us: the record becomes written, and a restore will leave the
// file alone and say so.
// A restoring record: a file with the earlier values again was restored (the
// record becomes restored); one that still holds the written values was not
// (it is written again). A file holding anything else was rewritten by
// someone: the user asked for the match to go, so the record becomes
// restored, and the file is left as it is.
// A file that cannot be read keeps its record as it is for the next start.
// A settled file's mark says what the job meant to leave in it, with its
// stamp when it holds that, so a file someone else rewrote is left alone.
// Returns how many records were settled.
DbResult<size_t> reconcile_tag_history(LibraryDb& db);

}  // namespace tolvaren
