/*
 * Keeps the history of tag rewrites in the library database, so that a change can be undone and a
 * job that broke off can be settled later. add_history stores a record as pending,
 * set_history_state moves it on through written, restoring and restored, and reconcile_tag_history
 * decides from a file's present tags how far an unfinished job got. Beside the history,
 * retag_files holds a mark for a path: the tag values and, if known, the file's stamp. All SQL
 * goes through Stmt, which reports a failed prepare at the first bind or run. Kinds and states are
 * stored as text names, so these names must stay as they are for existing rows to be read.
 */
#include "retag/history.h"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "platform/file_identity.h"
#include "platform/path_text.h"
#include "tags/tags.h"
#include "util/text.h"

namespace tolvaren {

namespace {

// Both directions of the mapping read this table. A new TagKind needs a row here: without one
// kind_name gives an empty text, which kind_of does not recognise when the record is read back.
constexpr std::array<std::pair<TagKind, const char*>, 6> kKinds = {{{TagKind::Id3v2, "id3v2"},
                                                                   {TagKind::Xiph, "xiph"},
                                                                   {TagKind::Mp4, "mp4"},
                                                                   {TagKind::Ape, "ape"},
                                                                   {TagKind::Id3v1, "id3v1"},
                                                                   {TagKind::RiffInfo, "riff-info"}}};

const char* kind_name(TagKind k) {
    for (const auto& [kind, name] : kKinds)
        if (kind == k) return name;
    return "";
}

// An unknown name gives nothing instead of a default kind, so the readers below can reject the
// row.
std::optional<TagKind> kind_of(const std::string& name) {
    for (const auto& [kind, n] : kKinds)
        if (name == n) return kind;
    return std::nullopt;
}

const char* state_name(HistoryState s) {
    switch (s) {
        case HistoryState::Pending: return "pending";
        case HistoryState::Written: return "written";
        case HistoryState::Restoring: return "restoring";
        case HistoryState::Restored: return "restored";
    }
    return "";
}

// Compares against state_name instead of keeping a second table, so the two directions cannot
// drift apart. A new state has to be added to this list as well.
std::optional<HistoryState> state_of(const std::string& name) {
    for (HistoryState s :
         {HistoryState::Pending, HistoryState::Written, HistoryState::Restoring, HistoryState::Restored})
        if (name == state_name(s)) return s;
    return std::nullopt;
}

// SQLite keeps the last error per connection, so this must be called before another call on the
// same connection replaces it.
DbError error_of(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// Marks an argument as a path, so that bind picks the overload that chooses between text and blob.
// It only points to the path, which must live until bind returns.
struct PathArg {
    const PathString* path;
};

// One statement, prepared for this use and finalized at scope exit; its
// parameters bound by position, their count checked.
class Stmt {
public:
    // A failed prepare leaves st_ null instead of throwing. bind and run then return the
    // connection's error, step returns SQLITE_ERROR, and ok() lets a caller tolerate a missing
    // table.
    Stmt(const LibraryDb& db, const char* sql) : db_(db.handle()) {
        if (sqlite3_prepare_v2(db_, sql, -1, &st_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(st_);
            st_ = nullptr;
        }
    }
    // A copy would finalize the same statement twice.
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() { sqlite3_finalize(st_); }

    template <class... Args>
    DbResult<void> bind(const Args&... args) {
        if (st_ == nullptr) return std::unexpected(error_of(db_));
        // SQLite treats an unbound parameter as NULL without complaint, so a forgotten argument
        // would store or match the wrong thing; the count check turns that into an error.
        if (sqlite3_bind_parameter_count(st_) != static_cast<int>(sizeof...(Args)))
            return std::unexpected(DbError{SQLITE_RANGE, "wrong number of parameters"});
        // The fold below runs from left to right, so the first argument goes to ?1, the second to
        // ?2 and so on. After a failure rc keeps its value and the remaining arguments are not
        // bound.
        int i = 1;
        int rc = SQLITE_OK;
        ((rc = rc == SQLITE_OK ? one(i++, args) : rc), ...);
        if (rc != SQLITE_OK) return std::unexpected(error_of(db_));
        return {};
    }
    int step() { return st_ ? sqlite3_step(st_) : SQLITE_ERROR; }
    DbResult<void> run() {
        if (st_ == nullptr) return std::unexpected(error_of(db_));
        int rc;
        // Rows are passed over; what counts is that the statement runs to its end.
        while ((rc = step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_));
        return {};
    }
    bool ok() const { return st_ != nullptr; }
    int64_t int64(int c) const { return sqlite3_column_int64(st_, c); }
    bool is_null(int c) const { return sqlite3_column_type(st_, c) == SQLITE_NULL; }
    // A statement that has been stepped must be reset before SQLite accepts new bindings. Clearing
    // the old ones keeps values of the previous round from leaking into the next.
    void reset() {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    // Keeps NULL and empty text apart: NULL gives nothing, while a zero-length value, for which
    // SQLite may return a null pointer, gives an empty string. The length comes from SQLite, so
    // embedded zero bytes survive. Reading as a blob also serves paths stored as blobs.
    std::optional<std::string> text(int c) const {
        if (sqlite3_column_type(st_, c) == SQLITE_NULL) return std::nullopt;
        const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, c));
        return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, c)));
    }
    DbError error() const { return error_of(db_); }

private:
    int one(int i, int64_t v) { return sqlite3_bind_int64(st_, i, v); }
    int one(int i, const std::optional<int64_t>& v) { return v ? sqlite3_bind_int64(st_, i, *v) : sqlite3_bind_null(st_, i); }
    int one(int i, const char* v) { return sqlite3_bind_text(st_, i, v, -1, SQLITE_TRANSIENT); }
    int one(int i, bool v) { return sqlite3_bind_int(st_, i, v ? 1 : 0); }
    // The explicit length keeps zero bytes inside a tag value, where the const char* overload
    // would stop at the first.
    int one(int i, const std::optional<std::string>& v) {
        if (!v) return sqlite3_bind_null(st_, i);
        return sqlite3_bind_text64(st_, i, v->data(), v->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // Paths that are valid UTF-8 are stored as text, others as a blob with their exact bytes.
    // SQLite never treats a text and a blob as equal, so writing and looking up must both go
    // through this overload to find the same row. SQLITE_TRANSIENT makes SQLite copy the bytes,
    // which are gone when this returns.
    int one(int i, const PathArg& p) {
        const std::string bytes = platform::path_to_bytes(*p.path);
        if (is_valid_utf8(bytes))
            return sqlite3_bind_text64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        return sqlite3_bind_blob64(st_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }

    // Borrowed from the LibraryDb, which must outlive the statement.
    sqlite3* db_;
    sqlite3_stmt* st_ = nullptr;
};

// read_record fetches these columns by number, from 0 for id to 11 for state, so the order here
// and the indices there change together.
constexpr const char* kColumns =
    "SELECT id, run, path, tag_kind, old_title, old_artist, old_album, new_title, new_artist, new_album,"
    " written_at, state FROM tag_history ";

std::optional<HistoryRecord> read_record(const Stmt& st) {
    HistoryRecord r;
    r.id = st.int64(0);
    r.run = st.int64(1);
    auto path = st.text(2);
    if (!path) return std::nullopt;
    r.path = platform::path_from_bytes(std::move(*path));
    // A NULL kind is valid and leaves the change without a chosen tag; a name that is not in the
    // table rejects the record.
    if (auto kind = st.text(3)) {
        r.change.kind = kind_of(*kind);
        if (!r.change.kind) return std::nullopt;
    }
    r.change.before = {st.text(4), st.text(5), st.text(6)};
    r.change.after = {st.text(7), st.text(8), st.text(9)};
    r.written_at = st.int64(10);
    // A NULL state becomes an empty text, which matches no state name, so the row is rejected like
    // one with an unknown state.
    const auto state = state_of(st.text(11).value_or(""));
    if (!state) return std::nullopt;
    r.state = *state;
    return r;
}

// A record's changes besides its chosen tag's fields: its album artist (the
// row of the chosen tag's own kind) and its other tags. False when a row
// names a kind this program does not know: the record cannot be undone
// whole. A history without the table has no such changes.
bool read_more(const LibraryDb& db, HistoryRecord& r) {
    Stmt st(db,
            "SELECT tag_kind, chosen, old_title, old_artist, old_album, new_title, new_artist, new_album,"
            " album_artist_changed, old_album_artist, new_album_artist FROM tag_history_tags"
            " WHERE record = ?1 ORDER BY rowid");
    // The prepare fails when the table does not exist, which counts as no further changes. Rows
    // come in the order of insertion, so the other tags return in the order in which add_history
    // received them.
    if (!st.ok() || !st.bind(r.id)) return true;
    while (st.step() == SQLITE_ROW) {
        const auto kind = kind_of(st.text(0).value_or(""));
        if (!kind) return false;
        std::optional<AlbumArtistChange> album_artist;
        // The flag is needed because a NULL is also a real value here: an album artist that was
        // newly added has NULL as its old one. NULLs alone could not tell that from an untouched
        // field.
        if (st.int64(8) != 0) album_artist = AlbumArtistChange{st.text(9), st.text(10)};
        // The chosen tag's row carries nothing but the album artist, since its title, artist and
        // album stand in the main record.
        if (st.int64(1) != 0) {
            r.change.album_artist = std::move(album_artist);
            continue;
        }
        r.change.others.push_back(OtherTagChange{*kind,
                                                 {st.text(2), st.text(3), st.text(4)},
                                                 {st.text(5), st.text(6), st.text(7)},
                                                 std::move(album_artist)});
    }
    return true;
}

}  // namespace

DbResult<void> set_file_mark(LibraryDb& db, const PathString& path, const FileMark& mark) {
    Stmt st(db,
            "INSERT OR REPLACE INTO retag_files (path, title, artist, album, volume, file, size, written_ns, changed_ns)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    // Takes a pointer to a member of FileStamp and returns that member as a signed 64-bit value,
    // the only integer SQLite has. Without a stamp all five columns become NULL. A large unsigned
    // value is stored as negative, 2^64 - 1 as -1, and file_marks casts it back unchanged.
    auto part = [&](auto field) -> std::optional<int64_t> {
        if (!mark.stamp) return std::nullopt;
        return static_cast<int64_t>((*mark.stamp).*field);
    };
    if (auto b = st.bind(PathArg{&path}, mark.fields.title, mark.fields.artist, mark.fields.album,
                         part(&platform::FileStamp::volume), part(&platform::FileStamp::file),
                         part(&platform::FileStamp::size), part(&platform::FileStamp::written_ns),
                         part(&platform::FileStamp::changed_ns));
        !b)
        return b;
    return st.run();
}

// The result has one entry for each path, in the same order, so callers can match them by index.
// One statement serves all paths and is reset between them.
DbResult<std::vector<std::optional<FileMark>>> file_marks(const LibraryDb& db, const std::vector<PathString>& paths) {
    Stmt st(db,
            "SELECT title, artist, album, volume, file, size, written_ns, changed_ns FROM retag_files WHERE path = ?1");
    std::vector<std::optional<FileMark>> out;
    out.reserve(paths.size());
    for (const PathString& path : paths) {
        if (auto b = st.bind(PathArg{&path}); !b) return std::unexpected(b.error());
        const int rc = st.step();
        if (rc == SQLITE_ROW) {
            FileMark mark{{st.text(0), st.text(1), st.text(2)}, std::nullopt};
            // Testing the volume is enough, because set_file_mark writes the five stamp columns
            // together or leaves them all NULL.
            if (!st.is_null(3))
                mark.stamp = platform::FileStamp{static_cast<uint64_t>(st.int64(3)), static_cast<uint64_t>(st.int64(4)),
                                                 static_cast<uint64_t>(st.int64(5)), st.int64(6), st.int64(7)};
            out.push_back(std::move(mark));
        } else if (rc == SQLITE_DONE) {
            // No row for this path: an empty entry holds its place so that the later ones keep
            // their index.
            out.push_back(std::nullopt);
        } else {
            return std::unexpected(st.error());
        }
        st.reset();
    }
    return out;
}

DbResult<int64_t> next_history_run(const LibraryDb& db) {
    // COALESCE covers the empty table, where MAX gives NULL: the first run is 1, and after run 7
    // comes 8. Nothing is reserved, so two calls without a record added in between return the same
    // number.
    Stmt st(db, "SELECT COALESCE(MAX(run), 0) + 1 FROM tag_history");
    if (auto b = st.bind(); !b) return std::unexpected(b.error());
    if (st.step() != SQLITE_ROW) return std::unexpected(st.error());
    return st.int64(0);
}

DbResult<int64_t> add_history(LibraryDb& db, int64_t run, const PathString& path, const TagChange& change,
                              int64_t written_at) {
    // The record and what it changed besides the chosen tag's fields go in
    // together, or not at all.
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    Stmt st(db,
            "INSERT INTO tag_history (run, path, tag_kind, old_title, old_artist, old_album,"
            " new_title, new_artist, new_album, written_at, state)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    // A change without a chosen tag stores NULL, which read_record takes back as no kind.
    const std::optional<std::string> kind =
        change.kind ? std::optional<std::string>(kind_name(*change.kind)) : std::nullopt;
    if (auto b = st.bind(run, PathArg{&path}, kind, change.before.title, change.before.artist, change.before.album,
                         change.after.title, change.after.artist, change.after.album, written_at,
                         state_name(HistoryState::Pending));
        !b)
        return std::unexpected(b.error());
    if (auto r = st.run(); !r) return std::unexpected(r.error());
    // Has to be read before add_more runs, since its inserts change the connection's last row id.
    const int64_t id = sqlite3_last_insert_rowid(db.handle());
    auto add_more = [&](TagKind kind, bool chosen, const TagFields& before, const TagFields& after,
                        const std::optional<AlbumArtistChange>& album_artist) -> DbResult<void> {
        Stmt more(db,
                  "INSERT INTO tag_history_tags (record, tag_kind, chosen, old_title, old_artist, old_album,"
                  " new_title, new_artist, new_album, album_artist_changed, old_album_artist, new_album_artist)"
                  " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        // Gives both branches of the conditional below the same type, so that a missing album
        // artist change binds NULL.
        const std::optional<std::string> none;
        if (auto b = more.bind(id, kind_name(kind), chosen, before.title, before.artist, before.album, after.title,
                               after.artist, after.album, album_artist.has_value(),
                               album_artist ? album_artist->before : none, album_artist ? album_artist->after : none);
            !b)
            return b;
        return more.run();
    };
    // The chosen tag's row holds only its album artist; its fields are the record's own.
    if (change.album_artist && change.kind) {
        if (auto r = add_more(*change.kind, true, {}, {}, change.album_artist); !r) return std::unexpected(r.error());
    }
    for (const OtherTagChange& other : change.others) {
        if (auto r = add_more(other.kind, false, other.before, other.after, other.album_artist); !r)
            return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return id;
}

DbResult<void> set_history_state(LibraryDb& db, int64_t id, HistoryState state) {
    auto tx = Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    {
        // The inner block finalizes the update before the clean-up and the commit below.
        Stmt st(db, "UPDATE tag_history SET state = ?1 WHERE id = ?2");
        if (auto b = st.bind(state_name(state), id); !b) return b;
        if (auto r = st.run(); !r) return r;
    }
    // Clean-up belongs to this one transition and shares its transaction, so the new state and the
    // pruning take effect together.
    if (state == HistoryState::Written) {
        // Only written records go: a restored one is the marker that keeps
        // the undone match out for good, and a pending or restoring one
        // still has to be settled by what its file holds.
        Stmt prune(db,
                   "DELETE FROM tag_history WHERE state = 'written' AND run NOT IN"
                   " (SELECT DISTINCT run FROM tag_history ORDER BY run DESC LIMIT ?1)");
        if (auto b = prune.bind(HISTORY_RUNS); !b) return b;
        if (auto r = prune.run(); !r) return r;
        // An old marker no longer needs the values it would restore.
        Stmt thin(db,
                  "UPDATE tag_history SET old_title = NULL, old_artist = NULL, old_album = NULL"
                  " WHERE state = 'restored' AND run NOT IN"
                  " (SELECT DISTINCT run FROM tag_history ORDER BY run DESC LIMIT ?1)"
                  " AND (old_title IS NOT NULL OR old_artist IS NOT NULL OR old_album IS NOT NULL)");
        if (auto b = thin.bind(HISTORY_RUNS); !b) return b;
        if (auto r = thin.run(); !r) return r;
        // Nor what it would restore in its other tags. A history from before
        // that table has nothing there to drop.
        Stmt thin_more(db,
                       "DELETE FROM tag_history_tags WHERE record IN (SELECT id FROM tag_history"
                       " WHERE state = 'restored' AND run NOT IN"
                       " (SELECT DISTINCT run FROM tag_history ORDER BY run DESC LIMIT ?1))");
        // Here the failed prepare of a missing table is passed over, unlike in the steps above,
        // where it fails the whole transition.
        if (thin_more.ok()) {
            if (auto b = thin_more.bind(HISTORY_RUNS); !b) return b;
            if (auto r = thin_more.run(); !r) return r;
        }
    }
    return tx->commit();
}

DbResult<void> remove_history(LibraryDb& db, int64_t id) {
    // An id that does not exist deletes nothing and still succeeds.
    Stmt st(db, "DELETE FROM tag_history WHERE id = ?1");
    if (auto b = st.bind(id); !b) return b;
    return st.run();
}

DbResult<std::vector<HistoryRecord>> history_records(const LibraryDb& db, HistoryState state) {
    const std::string sql = std::string(kColumns) + "WHERE state = ?1 ORDER BY id";
    Stmt st(db, sql.c_str());
    if (auto b = st.bind(state_name(state)); !b) return std::unexpected(b.error());
    std::vector<HistoryRecord> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        // A row this program cannot have written is skipped, not fatal.
        if (auto r = read_record(st)) out.push_back(std::move(*r));
    }
    // The loop ends on any result but a row, so the end of the data has to be told apart from an
    // error here.
    if (rc != SQLITE_DONE) return std::unexpected(st.error());
    // Runs once the main query has finished, with a query of its own for each record. Records with
    // a tag of unknown kind are dropped, so callers see only those that can be undone whole.
    std::erase_if(out, [&db](HistoryRecord& r) { return !read_more(db, r); });
    return out;
}

DbResult<bool> was_restored_from(const LibraryDb& db, const PathString& path, const TagFields& written) {
    // IS instead of = because a missing field is NULL, and NULL = NULL is not true in SQL. A match
    // without an album would otherwise never be recognised. The count yields a row even when
    // nothing matches, so anything but a row is an error.
    Stmt st(db,
            "SELECT count(*) FROM tag_history WHERE path = ?1 AND state = 'restored'"
            " AND new_title IS ?2 AND new_artist IS ?3 AND new_album IS ?4");
    if (auto b = st.bind(PathArg{&path}, written.title, written.artist, written.album); !b)
        return std::unexpected(b.error());
    if (st.step() != SQLITE_ROW) return std::unexpected(st.error());
    return st.int64(0) > 0;
}

DbResult<size_t> reconcile_tag_history(LibraryDb& db) {
    size_t settled = 0;
    for (const HistoryState state : {HistoryState::Pending, HistoryState::Restoring}) {
        // The records are collected before any is changed, so settling one does not disturb a
        // running query.
        auto unsettled = history_records(db, state);
        if (!unsettled) return std::unexpected(unsettled.error());
        for (const HistoryRecord& r : *unsettled) {
            auto file = TagFile::open(std::filesystem::path(r.path));
            if (!file) continue;  // gone or unreadable for now: the next start looks again
            const TagFields now = file->fields();
            // Which values the job left in the file, when it did: none when
            // the file shows the job never got to replace it.
            std::optional<TagFields> meant;
            DbResult<void> done;
            if (state == HistoryState::Pending) {
                // With "A" before and "B" after, a file holding "A" was never replaced and its
                // record is removed. "B" means the write took place, and so does "C", which
                // someone set later. The second test matters when before and after are equal, as
                // when only another tag was changed: such a record is kept as written.
                const bool replaced = !(now == r.change.before) || now == r.change.after;
                done = replaced ? set_history_state(db, r.id, HistoryState::Written) : remove_history(db, r.id);
                if (replaced) meant = r.change.after;
            } else {
                // The mirror image for an undo: a file that still holds the written values was not
                // restored, so the record goes back to written and can be undone again. Any other
                // content counts as restored.
                const bool replaced = !(now == r.change.after) || now == r.change.before;
                done = set_history_state(db, r.id, replaced ? HistoryState::Restored : HistoryState::Written);
                if (replaced) meant = r.change.before;
            }
            // One record that cannot be updated does not stop the rest; it keeps its state and is
            // looked at again on the next call.
            if (!done) continue;
            ++settled;
            if (meant) {
                // Holding anything else, it was rewritten by someone since:
                // no stamp vouches for the values, and they differ.
                std::optional<platform::FileStamp> stamp;
                // Only a file that holds exactly the meant values gets a stamp. If the stamp
                // cannot be read, the mark is stored without one. A failure to store the mark is
                // ignored, as the record is settled by then.
                if (now == *meant) {
                    if (auto s = platform::file_stamp(std::filesystem::path(r.path))) stamp = *s;
                }
                (void)set_file_mark(db, r.path, FileMark{*meant, stamp});
            }
        }
    }
    return settled;
}

}  // namespace tolvaren
