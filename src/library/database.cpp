#include "library/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <optional>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/file_identity.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "util/text.h"

namespace tolvaren {

namespace {

// The four tables every version of the program has made. A file without
// them is new: they are made at open, waiting for a lock as any write does.
constexpr const char* kOriginalTables =
    "CREATE TABLE IF NOT EXISTS tracks ("
    " id INTEGER PRIMARY KEY,"
    " path TEXT NOT NULL UNIQUE,"
    " title TEXT NOT NULL,"
    " artist TEXT NOT NULL,"
    " album TEXT NOT NULL,"
    " duration_s REAL NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS folders ("
    " path TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS playlists ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " name TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS playlist_tracks ("
    " playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,"
    " track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,"
    " position INTEGER NOT NULL DEFAULT 0,"
    " UNIQUE(playlist_id, track_id));";

// Something open makes of the file besides the original tables. Its SQL is
// statements that change nothing when what they make is there already, so
// it can run again after a part of it failed.
struct SchemaAddition {
    const char* name;  // for messages
    const char* sql;
};

// Write-ahead logging: readers and the one writer do not wait for each
// other. A file in another journal mode switches only while no other
// connection holds a lock on it.
constexpr SchemaAddition kWriteAheadLog{"write-ahead log", "PRAGMA journal_mode = WAL;"};

// What later versions put beside the original tables, each a table or an
// index of its own, so that a program that does not know it opens the file
// unchanged. A file written by an older version gets them when opened; while
// another program holds the write lock they wait, and complete_schema makes
// them once it lets go. So every user of one copes while it is missing: its
// statements fail, and it goes on without (no stamps: every file is read;
// no history: a re-tag writes nothing). A new table goes here.
constexpr SchemaAddition kAdditions[] = {
    // The program's own settings, one text value per key.
    {"settings",
     "CREATE TABLE IF NOT EXISTS settings ("
     " key TEXT PRIMARY KEY,"
     " value TEXT NOT NULL);"},
    // Per track, what its file looked like when a scan last read it (see
    // file_stamps.h).
    {"file_stamps",
     "CREATE TABLE IF NOT EXISTS file_stamps ("
     " track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE,"
     " volume INTEGER NOT NULL,"
     " file INTEGER NOT NULL,"
     " size INTEGER NOT NULL,"
     " written_ns INTEGER NOT NULL,"
     " changed_ns INTEGER NOT NULL,"
     " checked_ns INTEGER NOT NULL);"},
    // What each re-tag changed in a file, so that it can be undone (see
    // retag/history.h).
    {"tag_history",
     "CREATE TABLE IF NOT EXISTS tag_history ("
     " id INTEGER PRIMARY KEY,"
     " run INTEGER NOT NULL,"
     " path NOT NULL,"  // TEXT, or a BLOB for a path that is not UTF-8 (as tracks.path)
     " tag_kind TEXT,"  // NULL: the file had no tag
     " old_title TEXT, old_artist TEXT, old_album TEXT,"  // NULL: the field was absent
     " new_title TEXT, new_artist TEXT, new_album TEXT,"
     " written_at INTEGER NOT NULL,"
     " state TEXT NOT NULL);"
     "CREATE INDEX IF NOT EXISTS tag_history_path ON tag_history(path);"},
    // Per file, what the last re-tag or restore left in it (see
    // retag/history.h); the stamp's columns are NULL when it is not known.
    // A new table starts from what an older history says was written last
    // into each file; whether the file still holds it is read when it is
    // next looked at.
    {"retag_files",
     "CREATE TABLE IF NOT EXISTS retag_files ("
     " path PRIMARY KEY,"
     " title TEXT, artist TEXT, album TEXT,"
     " volume INTEGER, file INTEGER, size INTEGER, written_ns INTEGER, changed_ns INTEGER);"
     "INSERT OR IGNORE INTO retag_files (path, title, artist, album)"
     " SELECT path, new_title, new_artist, new_album FROM tag_history"
     " WHERE state = 'written' AND NOT EXISTS (SELECT 1 FROM retag_files) ORDER BY id DESC;"},
    // The tracks in the order the list shows them, with every column the
    // load reads: loading walks this index from end to end instead of
    // sorting the table, which took a third of a large library's load
    // (NOCASE is SQLite's own collation). Without it the load sorts.
    {"tracks_in_list_order",
     "CREATE INDEX IF NOT EXISTS tracks_in_list_order ON tracks ("
     " artist COLLATE NOCASE, album COLLATE NOCASE, title COLLATE NOCASE, id, path, duration_s);"},
    // The tracks whose files were found missing: a row per track, gone with
    // its track.
    {"missing_tracks",
     "CREATE TABLE IF NOT EXISTS missing_tracks ("
     " track_id INTEGER PRIMARY KEY REFERENCES tracks(id) ON DELETE CASCADE);"},
    // The stamps by the file they name, which finds the track of a file that
    // was renamed or moved.
    {"file_stamps_by_file", "CREATE INDEX IF NOT EXISTS file_stamps_by_file ON file_stamps (volume, file);"},
    // What a re-tag record changed besides its chosen tag's title, artist
    // and album (see retag/history.h): a row per other tag of the file, and
    // one for the chosen tag's album artist. A table of its own, so that
    // tag_history keeps the columns an older program knows.
    {"tag_history_tags",
     "CREATE TABLE IF NOT EXISTS tag_history_tags ("
     " record INTEGER NOT NULL REFERENCES tag_history(id) ON DELETE CASCADE,"
     " tag_kind TEXT NOT NULL,"
     " chosen INTEGER NOT NULL,"  // 1: the chosen tag's row, for its album artist only
     " old_title TEXT, old_artist TEXT, old_album TEXT,"
     " new_title TEXT, new_artist TEXT, new_album TEXT,"
     " album_artist_changed INTEGER NOT NULL,"
     " old_album_artist TEXT, new_album_artist TEXT,"
     " PRIMARY KEY (record, tag_kind));"},
};

// How long open waits for another program's lock before it leaves the
// additions to complete_schema.
constexpr int kAdditionsLockWaitMs = 100;

DbError error_of(sqlite3* db) {
    return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// Runs `sql` (one or more statements, rows ignored) up to the first failure.
DbResult<void> run_script(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc == SQLITE_OK) return {};
    DbError err{sqlite3_extended_errcode(db), msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(std::move(err));
}

// A path parameter: TEXT when its bytes (platform::path_to_bytes) are UTF-8, else a BLOB.
struct PathParam {
    const PathString* path;
};

// One use of a cached statement: bound, stepped, and reset (its bindings
// cleared) when the use ends, so the next use starts clean.
class Query {
public:
    Query(const LibraryDb& db, const char* sql) : db_(db.handle()), stmt_(db.cached(sql)) {}
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;
    ~Query() {
        if (stmt_ != nullptr) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        }
    }

    bool ok() const { return stmt_ != nullptr; }
    DbError error() const { return error_of(db_); }

    // Binds every argument by position (from ?1). Fails without binding when
    // the count differs from the statement's parameters.
    template <class... Args>
    DbResult<void> bind(const Args&... args) {
        if (stmt_ == nullptr) return std::unexpected(error());
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (sqlite3_bind_parameter_count(stmt_) != static_cast<int>(sizeof...(Args)))
            return std::unexpected(DbError{SQLITE_RANGE, "wrong number of parameters for: " +
                                                             std::string(sqlite3_sql(stmt_))});
        int index = 1;
        int rc = SQLITE_OK;
        ((rc = rc == SQLITE_OK ? bind_one(index++, args) : rc), ...);
        if (rc != SQLITE_OK) return std::unexpected(error());
        return {};
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return sqlite3_step(stmt_); }
    void reset() { sqlite3_reset(stmt_); }

    // Runs to completion; an error when any step fails.
    DbResult<void> run() {
        int rc;
        while ((rc = step()) == SQLITE_ROW) {
        }
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_));
        return {};
    }

    // Runs to completion and returns how many rows it changed.
    DbResult<int> run_changes() {
        if (auto r = run(); !r) return std::unexpected(r.error());
        return sqlite3_changes(db_);
    }

    int type(int col) const { return sqlite3_column_type(stmt_, col); }
    int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::string blob(int col) const { return std::string(bytes(col)); }
    // A TEXT or BLOB column's bytes, valid until the next step.
    std::string_view bytes(int col) const {
        const void* p = sqlite3_column_blob(stmt_, col);
        return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string_view();
    }

private:
    int bind_one(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v); }
    int bind_one(int i, double v) { return sqlite3_bind_double(stmt_, i, v); }
    int bind_one(int i, const std::string& v) {
        return sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    int bind_one(int i, const PathParam& p) {
        const std::string bytes = platform::path_to_bytes(*p.path);
        if (is_valid_utf8(bytes)) return bind_one(i, bytes);
        return sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// A library larger than the memory there is fails its load, not the program.
DbError out_of_memory() { return DbError{SQLITE_NOMEM, "not enough memory to load the library"}; }

DbError mismatch(const char* what) {
    return DbError{SQLITE_MISMATCH, std::string("unexpected column type in ") + what};
}

// A path column: TEXT as UTF-8, BLOB as the bytes of a path that is not
// valid Unicode (platform::path_to_bytes).
bool read_path(const Query& st, int col, PathString& out) {
    switch (st.type(col)) {
        case SQLITE_TEXT: out = platform::path_from_bytes(st.text(col)); return true;
        case SQLITE_BLOB: out = platform::path_from_bytes(st.blob(col)); return true;
        default: return false;
    }
}

bool read_text(const Query& st, int col, std::string& out) {
    if (st.type(col) != SQLITE_TEXT) return false;
    out = st.text(col);
    return true;
}

// REAL or INTEGER seconds; a value that is negative, not finite or too large reads as zero.
bool read_duration(const Query& st, int col, Duration& out) {
    const int t = st.type(col);
    if (t == SQLITE_INTEGER) {
        int64_t v = st.int64(col);
        out = v > 0 ? Duration{static_cast<uint64_t>(v), 0} : Duration{};
        return true;
    }
    if (t == SQLITE_FLOAT) {
        out = Duration::from_secs_f64(st.real(col));
        return true;
    }
    return false;
}

// Steps through rows of (id, path, title, artist, album, duration_s) and
// hands each to `add` as a TrackView, valid only during the call, until
// the rows end or `add` returns false.
template <typename Add>
DbResult<void> for_each_track(Query& st, sqlite3* db, Add&& add) {
    PathString converted;  // where a path is turned into the system's form, when that differs from bytes
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        TrackView t;
        if (st.type(0) != SQLITE_INTEGER) return std::unexpected(mismatch("tracks.id"));
        t.id = st.int64(0);
        const int path_type = st.type(1);
        if (path_type != SQLITE_TEXT && path_type != SQLITE_BLOB) return std::unexpected(mismatch("tracks.path"));
        t.path = platform::path_view_from_bytes(st.bytes(1), converted);
        if (st.type(2) != SQLITE_TEXT || st.type(3) != SQLITE_TEXT || st.type(4) != SQLITE_TEXT)
            return std::unexpected(mismatch("tracks text columns"));
        t.title = st.bytes(2);
        t.artist = st.bytes(3);
        t.album = st.bytes(4);
        if (!read_duration(st, 5, t.duration)) return std::unexpected(mismatch("tracks.duration_s"));
        if (!add(t)) return {};
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db));
    return {};
}

DbResult<std::vector<Track>> read_tracks(Query& st, sqlite3* db) {
    std::vector<Track> tracks;
    auto read = for_each_track(st, db, [&](const TrackView& t) {
        tracks.push_back(t.to_track());
        return true;
    });
    if (!read) return std::unexpected(read.error());
    return tracks;
}

}  // namespace

bool is_busy(const DbError& e) noexcept {
    const int primary = e.code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_read_only(const DbError& e) noexcept {
    return (e.code & 0xFF) == SQLITE_READONLY && e.code != SQLITE_READONLY_DBMOVED;
}

std::optional<StorageFault> storage_fault(const DbError& e) noexcept {
    switch (e.code & 0xFF) {
        case SQLITE_FULL: return StorageFault::DiskFull;
        case SQLITE_READONLY: return e.code == SQLITE_READONLY_DBMOVED ? StorageFault::Replaced : StorageFault::ReadOnly;
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return StorageFault::DiskError;
        case SQLITE_NOMEM:
        case SQLITE_PERM: return StorageFault::Other;
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------- Transaction

DbResult<Transaction> Transaction::begin(LibraryDb& db) {
    if (auto ours = db.check_not_replaced(); !ours) return std::unexpected(ours.error());
    sqlite3* raw = db.handle();
    if (sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return std::unexpected(error_of(raw));
    return Transaction(raw);
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
    if (db_ != nullptr && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Transaction::active() const noexcept { return db_ != nullptr && !sqlite3_get_autocommit(db_); }

DbResult<void> Transaction::commit() {
    sqlite3* db = std::exchange(db_, nullptr);
    if (db == nullptr || sqlite3_get_autocommit(db))
        return std::unexpected(DbError{SQLITE_ABORT, "the transaction was rolled back"});
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        DbError err = error_of(db);
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(std::move(err));
    }
    return {};
}

// ------------------------------------------------------------------ LibraryDb

DbResult<LibraryDb> LibraryDb::open(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    // SQLite takes the file name as UTF-8 on every system.
    int rc = sqlite3_open_v2(platform::path_to_bytes(file.native()).c_str(), &raw, flags, nullptr);
    if (raw == nullptr) return std::unexpected(DbError{rc, sqlite3_errstr(rc)});
    LibraryDb db(raw);  // closes the handle on every early return below
    db.file_ = file;
    if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(raw)});
    sqlite3_extended_result_codes(raw, 1);
    if (auto on = run_script(raw, "PRAGMA foreign_keys = ON;"); !on) return std::unexpected(on.error());
    // Only what cannot wait is waited for: a file that cannot be read, or a
    // new file's tables. Everything else is made now when the lock is free
    // soon, else later by complete_schema.
    int wait_ms = kAdditionsLockWaitMs;  // none after the first that the lock kept out
    auto try_soon = [&](const SchemaAddition& addition) {
        sqlite3_busy_timeout(raw, wait_ms);
        if (auto made = run_script(raw, addition.sql); !made) {
            db.missing_.emplace_back(addition.name);
            if (is_busy(made.error())) wait_ms = 0;
        }
        sqlite3_busy_timeout(raw, db.busy_timeout_ms_);
    };
    try_soon(kWriteAheadLog);
    if (auto made = run_script(raw, kOriginalTables); !made) return std::unexpected(made.error());
    for (const SchemaAddition& addition : kAdditions) try_soon(addition);
    if (auto stamp = platform::file_stamp(file)) db.identity_ = *stamp;
    return db;
}

DbResult<void> LibraryDb::complete_schema(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(platform::path_to_bytes(file.native()).c_str(), &raw, flags, nullptr);
    LibraryDb db(raw);  // closes the handle on every way out
    if (raw == nullptr) return std::unexpected(DbError{opened, sqlite3_errstr(opened)});
    if (opened != SQLITE_OK) return std::unexpected(error_of(raw));
    sqlite3_extended_result_codes(raw, 1);
    // Each wait for the lock is short, so that a stop is seen soon; an index
    // of a large library takes seconds to make, so SQLite asks now and then
    // whether to give up.
    sqlite3_busy_timeout(raw, 250);
    sqlite3_progress_handler(raw, 10'000, [](void*) { return platform::stop_requested() ? 1 : 0; }, nullptr);
    std::vector<const SchemaAddition*> missing{&kWriteAheadLog};
    for (const SchemaAddition& addition : kAdditions) missing.push_back(&addition);
    std::optional<int> reported;  // the last failure said on standard error
    while (!missing.empty()) {
        if (platform::stop_requested()) return std::unexpected(DbError{SQLITE_INTERRUPT, "interrupted"});
        std::optional<DbError> failed;  // the first failure of this round
        std::erase_if(missing, [&](const SchemaAddition* addition) {
            auto made = run_script(raw, addition->sql);
            if (!made && !failed) failed = made.error();
            return made.has_value();
        });
        if (!failed) continue;
        if (is_busy(*failed) || (failed->code & 0xFF) == SQLITE_INTERRUPT) {
            // The busy timeout waited already, unless the lock was one SQLite
            // does not wait for (a snapshot gone stale): then a short pause.
            platform::sleep_unless_stopped(std::chrono::milliseconds(20));
            continue;
        }
        // Not a lock (a full disk, a read-only file): the next try comes
        // later, and the failure is said once.
        if (reported != failed->code)
            std::fprintf(stderr, "[library] cannot complete the library database yet: %s\n", failed->message.c_str());
        reported = failed->code;
        platform::sleep_unless_stopped(std::chrono::seconds(2));
    }
    return {};
}

const std::vector<std::string>& LibraryDb::missing_additions() const noexcept { return missing_; }

DbResult<void> LibraryDb::check_not_replaced() {
    static constexpr const char* kReplaced =
        "the library database file was replaced by another file: changes are no longer saved";
    if (!replaced_ && identity_) {
        const auto now = platform::file_stamp(file_);
        replaced_ = !now || now->volume != identity_->volume || now->file != identity_->file;
        if (replaced_) {
            std::fprintf(stderr, "[library] %s\n", kReplaced);
            // Pages of this connection still in the write-ahead log would be
            // read as part of the file now at the path: move them into the
            // file this connection has open, and empty the log.
            sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        }
    }
    if (replaced_) return std::unexpected(DbError{SQLITE_READONLY_DBMOVED, kReplaced});
    return {};
}

void LibraryDb::StatementFinalizer::operator()(sqlite3_stmt* st) const noexcept { sqlite3_finalize(st); }

sqlite3_stmt* LibraryDb::cached(const char* sql) const {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return it->second.get();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK || st == nullptr) {
        sqlite3_finalize(st);
        return nullptr;
    }
    statements_.emplace(sql, std::unique_ptr<sqlite3_stmt, StatementFinalizer>(st));
    return st;
}

void LibraryDb::set_busy_timeout(int milliseconds) noexcept {
    busy_timeout_ms_ = milliseconds;
    sqlite3_busy_timeout(db_, milliseconds);
}

LibraryDb::LibraryDb(LibraryDb&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      file_(std::move(other.file_)),
      identity_(other.identity_),
      replaced_(other.replaced_),
      busy_timeout_ms_(other.busy_timeout_ms_),
      missing_(std::move(other.missing_)),
      statements_(std::move(other.statements_)) {}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
    if (this != &other) {
        statements_.clear();
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        file_ = std::move(other.file_);
        identity_ = other.identity_;
        replaced_ = other.replaced_;
        busy_timeout_ms_ = other.busy_timeout_ms_;
        missing_ = std::move(other.missing_);
        statements_ = std::move(other.statements_);
    }
    return *this;
}

LibraryDb::~LibraryDb() {
    statements_.clear();  // finalized before the connection closes
    sqlite3_close_v2(db_);
}

namespace {

// The list's order; equal texts keep the table's order (by id). SQLite reads
// the rows in this order (or its reverse) from tracks_in_list_order, without
// sorting them.
constexpr const char* kTracksInListOrder =
    "SELECT id, path, title, artist, album, duration_s FROM tracks\n"
    "ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, title COLLATE NOCASE, id";
constexpr const char* kTracksInReverseListOrder =
    "SELECT id, path, title, artist, album, duration_s FROM tracks\n"
    "ORDER BY artist COLLATE NOCASE DESC, album COLLATE NOCASE DESC, title COLLATE NOCASE DESC, id DESC";

// Counting a million tracks walks an index of their paths (about 25 ms).
std::optional<size_t> count_tracks(const LibraryDb& db) {
    Query c(db, "SELECT count(*) FROM tracks");
    if (!c.ok() || c.step() != SQLITE_ROW) return std::nullopt;
    return static_cast<size_t>(std::max<int64_t>(0, c.int64(0)));
}

// The highest id, read from the end of the table at once. About as many as
// there are tracks when this program gave every id; another program may
// have given any.
std::optional<int64_t> highest_id(const LibraryDb& db) {
    Query c(db, "SELECT max(id) FROM tracks");
    if (!c.ok() || c.step() != SQLITE_ROW) return std::nullopt;
    return c.int64(0);
}

// Ends a transaction that wrote nothing, on every way out.
struct ReadOnlyTransaction {
    sqlite3* db;
    ~ReadOnlyTransaction() {
        if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
};

}  // namespace

DbResult<TrackStore> LibraryDb::load_tracks(size_t from_both_ends) const {
    // A library built by this program grows by one id per track and never
    // deletes any, so the highest id (read at once) tells a large library
    // from a small one. It only decides how to read: memory is sized by rows
    // counted, as another program may have stored a row at any id.
    const int64_t highest = highest_id(*this).value_or(0);
    std::optional<size_t> count;
    if (highest > 0 && static_cast<uint64_t>(highest) >= from_both_ends) {
        if (auto loaded = load_tracks_from_both_ends()) return std::move(*loaded);
        // Read from one end (another program is writing): knowing how many
        // rows come saves regrowing a large store's buffers.
        count = count_tracks(*this);
    }
    Query st(*this, kTracksInListOrder);
    if (!st.ok()) return std::unexpected(st.error());
    try {
        TrackStore tracks;
        if (count) tracks.reserve(*count, *count * 64, *count * 64);  // only what is used of it is ever touched
        auto read = for_each_track(st, db_, [&](const TrackView& t) {
            tracks.push_back(t);
            return true;
        });
        if (!read) return std::unexpected(read.error());
        return tracks;
    } catch (const std::bad_alloc&) {
        return std::unexpected(out_of_memory());
    }
}

std::optional<DbResult<TrackStore>> LibraryDb::load_tracks_from_both_ends() const {
    if (!identity_ || !sqlite3_get_autocommit(db_)) return std::nullopt;  // not a file, or inside a transaction
    // While this connection holds the write lock no commit can land, so the
    // second connection's snapshot, taken after this one's, is the same. A
    // lock held elsewhere is not waited for: the list is then read from
    // one end.
    sqlite3_busy_timeout(db_, 0);
    const int began = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    if (began != SQLITE_OK) return std::nullopt;
    ReadOnlyTransaction front_txn{db_};
    const std::optional<size_t> count = count_tracks(*this);
    const std::optional<int64_t> highest = highest_id(*this);
    if (!count || !highest) return std::nullopt;

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(platform::path_to_bytes(file_.native()).c_str(), &raw, flags, nullptr);
    LibraryDb back_db(raw);  // closes the handle on every way out
    if (opened != SQLITE_OK) return std::nullopt;
    sqlite3_extended_result_codes(raw, 1);
    if (sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return std::nullopt;
    ReadOnlyTransaction back_txn{raw};
    // The snapshot is taken by the first read; the same highest id shows the
    // same library (the file at the path could have been replaced meanwhile).
    if (highest_id(back_db) != highest) return std::nullopt;

    // Each end takes rows until both have taken them all between them: the
    // first `a` from the start and the last `count - a` from the end.
    std::atomic<size_t> taken{0};
    auto take = [&taken, n = *count] { return taken.fetch_add(1, std::memory_order_relaxed) < n; };
    TrackStore back;
    DbResult<void> back_read;
    platform::Worker back_reader = platform::spawn_worker("load", [&] {
        Query st(back_db, kTracksInReverseListOrder);
        if (!st.ok()) {
            back_read = std::unexpected(st.error());
            return;
        }
        try {
            back.reserve(*count, *count * 64, *count * 64);
            back_read = for_each_track(st, raw, [&](const TrackView& t) {
                if (!take()) return false;
                back.push_back(t);
                return true;
            });
        } catch (const std::bad_alloc&) {
            taken.store(*count, std::memory_order_relaxed);  // the front end stops too
            back_read = std::unexpected(out_of_memory());
        }
    });
    TrackStore tracks;
    DbResult<void> front_read;
    try {
        tracks.reserve(*count, *count * 64, *count * 64);
        Query st(*this, kTracksInListOrder);
        front_read = st.ok() ? for_each_track(st, db_, [&](const TrackView& t) {
            if (!take()) return false;
            tracks.push_back(t);
            return true;
        }) : DbResult<void>(std::unexpected(st.error()));
    } catch (const std::bad_alloc&) {
        taken.store(*count, std::memory_order_relaxed);
        front_read = std::unexpected(out_of_memory());
    }
    back_reader.join();
    if (!front_read) return DbResult<TrackStore>(std::unexpected(front_read.error()));
    if (!back_read) return DbResult<TrackStore>(std::unexpected(back_read.error()));
    if (tracks.size() + back.size() != *count) return std::nullopt;
    try {
        tracks.append_reversed(back);
    } catch (const std::bad_alloc&) {
        return DbResult<TrackStore>(std::unexpected(out_of_memory()));
    }
    return DbResult<TrackStore>(std::move(tracks));
}

DbResult<std::vector<std::filesystem::path>> LibraryDb::load_folders() const {
    Query st(*this, "SELECT path FROM folders");
    if (!st.ok()) return std::unexpected(st.error());
    std::vector<std::filesystem::path> folders;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        PathString p;
        if (!read_path(st, 0, p)) return std::unexpected(mismatch("folders.path"));
        folders.emplace_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db_));
    return folders;
}

DbResult<std::vector<Playlist>> LibraryDb::load_playlists() const {
    Query st(*this, "SELECT id, name FROM playlists ORDER BY name COLLATE NOCASE");
    if (!st.ok()) return std::unexpected(st.error());
    std::vector<Playlist> out;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        Playlist p;
        if (st.type(0) != SQLITE_INTEGER) return std::unexpected(mismatch("playlists.id"));
        p.id = st.int64(0);
        if (!read_text(st, 1, p.name)) return std::unexpected(mismatch("playlists.name"));
        out.push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db_));
    return out;
}

DbResult<std::optional<std::string>> LibraryDb::setting(const std::string& key) const {
    Query st(*this, "SELECT value FROM settings WHERE key = ?1");
    if (!st.ok()) return std::unexpected(st.error());
    if (auto b = st.bind(key); !b) return std::unexpected(b.error());
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::optional<std::string>{};
    if (rc != SQLITE_ROW) return std::unexpected(error_of(db_));
    std::string value;
    if (!read_text(st, 0, value)) return std::unexpected(mismatch("settings.value"));
    return std::optional<std::string>(std::move(value));
}

DbResult<void> LibraryDb::set_setting(const std::string& key, const std::string& value) {
    if (auto ours = check_not_replaced(); !ours) return ours;
    Query st(*this, "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2");
    if (auto b = st.bind(key, value); !b) return b;
    return st.run();
}

DbResult<void> LibraryDb::add_folder(const std::filesystem::path& folder) {
    if (auto ours = check_not_replaced(); !ours) return ours;
    Query st(*this, "INSERT OR IGNORE INTO folders (path) VALUES (?1)");
    if (auto b = st.bind(PathParam{&folder.native()}); !b) return b;
    return st.run();
}

namespace {

constexpr const char* kUpsertSql =
    "INSERT INTO tracks (path, title, artist, album, duration_s)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(path) DO UPDATE SET\n"
    "title = excluded.title, artist = excluded.artist, album = excluded.album, duration_s = excluded.duration_s\n"
    // The row's id in the same step, inserted or updated (one statement
    // instead of the upsert and a look-up by path).
    "RETURNING id";

DbResult<int64_t> upsert_with(const LibraryDb& db, const Track& t) {
    Query upsert(db, kUpsertSql);
    if (auto b = upsert.bind(PathParam{&t.path}, t.title, t.artist, t.album, t.duration.as_secs_f64()); !b)
        return std::unexpected(b.error());
    int rc = upsert.step();
    if (rc != SQLITE_ROW) {
        if (rc == SQLITE_DONE) return std::unexpected(DbError{SQLITE_NOTFOUND, "track row not found after upsert"});
        return std::unexpected(upsert.error());
    }
    const int64_t id = upsert.int64(0);
    // The statement is complete only when stepped to its end.
    while ((rc = upsert.step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(upsert.error());
    return id;
}

}  // namespace

DbResult<int64_t> LibraryDb::upsert_track(const Track& track) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    return upsert_with(*this, track);
}

std::vector<DbResult<int64_t>> LibraryDb::upsert_tracks(const std::vector<Track>& tracks) {
    std::vector<DbResult<int64_t>> results;
    if (tracks.empty()) return results;
    if (auto ours = check_not_replaced(); !ours) {
        results.assign(tracks.size(), std::unexpected(ours.error()));
        return results;
    }
    auto one_by_one = [&] {
        results.clear();
        for (const Track& t : tracks) results.push_back(upsert_track(t));
        return results;
    };
    if (tracks.size() == 1) return one_by_one();
    auto tx = Transaction::begin(*this);
    if (!tx) return one_by_one();
    results.reserve(tracks.size());
    for (const Track& t : tracks) {
        results.push_back(upsert_with(*this, t));
        // Some errors (disk full, I/O) roll the whole transaction back;
        // then every track is retried on its own.
        if (!tx->active()) return one_by_one();
    }
    if (!tx->commit()) return one_by_one();
    return results;
}

DbResult<int64_t> LibraryDb::create_playlist(const std::string& name) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this, "INSERT INTO playlists (name) VALUES (?1)");
    if (auto b = st.bind(name); !b) return std::unexpected(b.error());
    if (auto r = st.run(); !r) return std::unexpected(r.error());
    return sqlite3_last_insert_rowid(db_);
}

DbResult<bool> LibraryDb::rename_playlist(int64_t playlist_id, const std::string& name) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this, "UPDATE playlists SET name = ?1 WHERE id = ?2");
    if (auto b = st.bind(name, playlist_id); !b) return std::unexpected(b.error());
    auto changed = st.run_changes();
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

DbResult<bool> LibraryDb::delete_playlist(int64_t playlist_id) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this, "DELETE FROM playlists WHERE id = ?1");
    if (auto b = st.bind(playlist_id); !b) return std::unexpected(b.error());
    auto changed = st.run_changes();
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

DbResult<std::vector<Track>> LibraryDb::playlist_entries(int64_t playlist_id) const {
    Query st(*this,
             "SELECT t.id, t.path, t.title, t.artist, t.album, t.duration_s\n"
             "FROM tracks t\n"
             "JOIN playlist_tracks pt ON pt.track_id = t.id\n"
             "WHERE pt.playlist_id = ?1\n"
             "ORDER BY pt.position");
    if (auto b = st.bind(playlist_id); !b) return std::unexpected(b.error());
    return read_tracks(st, db_);
}

DbResult<void> LibraryDb::add_to_playlist(int64_t playlist_id, int64_t track_id) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    int64_t position = 0;
    {
        Query next(*this, "SELECT COALESCE(MAX(position), -1) + 1 FROM playlist_tracks WHERE playlist_id = ?1");
        if (auto b = next.bind(playlist_id); !b) return b;
        if (next.step() != SQLITE_ROW) return std::unexpected(next.error());
        position = next.int64(0);
    }
    Query ins(*this, "INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position) VALUES (?1, ?2, ?3)");
    if (auto b = ins.bind(playlist_id, track_id, position); !b) return b;
    return ins.run();
}

DbResult<void> LibraryDb::remove_from_playlist(int64_t playlist_id, int64_t track_id) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this, "DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2");
    if (auto b = st.bind(playlist_id, track_id); !b) return b;
    return st.run();
}

DbResult<void> LibraryDb::move_in_playlist(int64_t playlist_id, int64_t from, int64_t to) {
    // The read and the writes happen in one transaction: another connection
    // cannot change the playlist in between, and a failed write leaves it as it was.
    auto tx = Transaction::begin(*this);
    if (!tx) return std::unexpected(tx.error());
    struct Entry {
        int64_t track_id;
        int64_t position;
    };
    std::vector<Entry> entries;
    {
        Query st(*this, "SELECT track_id, position FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
        if (auto b = st.bind(playlist_id); !b) return b;
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) entries.push_back(Entry{st.int64(0), st.int64(1)});
        if (rc != SQLITE_DONE) return std::unexpected(st.error());
    }
    const auto n = static_cast<int64_t>(entries.size());
    if (from < 0 || to < 0 || from >= n || to >= n || from == to) return {};
    // Only the entries from `from` to `to` change places: they take, in their
    // new order, the positions those places held. Nothing outside the range
    // is written, and the order is the same as after renumbering them all.
    const int64_t lo = std::min(from, to), hi = std::max(from, to);
    std::vector<int64_t> ids;
    for (int64_t i = lo; i <= hi; ++i) ids.push_back(entries[static_cast<size_t>(i)].track_id);
    if (from < to) std::rotate(ids.begin(), ids.begin() + 1, ids.end());
    else std::rotate(ids.rbegin(), ids.rbegin() + 1, ids.rend());
    for (int64_t i = lo; i <= hi; ++i) {
        Query up(*this, "UPDATE playlist_tracks SET position = ?1 WHERE playlist_id = ?2 AND track_id = ?3");
        const int64_t position = entries[static_cast<size_t>(i)].position;
        if (auto b = up.bind(position, playlist_id, ids[static_cast<size_t>(i - lo)]); !b) return b;
        if (auto r = up.run(); !r) return r;  // the guard rolls everything back
    }
    return tx->commit();
}

DbResult<void> LibraryDb::move_track(int64_t id, const Track& track) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this,
             "UPDATE tracks SET path = ?1, title = ?2, artist = ?3, album = ?4, duration_s = ?5 WHERE id = ?6");
    if (auto b = st.bind(PathParam{&track.path}, track.title, track.artist, track.album,
                         track.duration.as_secs_f64(), id);
        !b)
        return b;
    auto changed = st.run_changes();
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0) return std::unexpected(DbError{SQLITE_NOTFOUND, "no track with that id"});
    return {};
}

DbResult<void> LibraryDb::delete_tracks(const std::vector<int64_t>& ids) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    auto tx = Transaction::begin(*this);
    if (!tx) return std::unexpected(tx.error());
    for (int64_t id : ids) {
        // Its playlist entries, stamp and mark go with it (ON DELETE CASCADE).
        Query st(*this, "DELETE FROM tracks WHERE id = ?1");
        if (auto b = st.bind(id); !b) return b;
        if (auto r = st.run(); !r) return r;  // the guard rolls everything back
    }
    return tx->commit();
}

DbResult<std::vector<int64_t>> LibraryDb::load_missing() const {
    Query st(*this, "SELECT track_id FROM missing_tracks");
    if (!st.ok()) return std::unexpected(st.error());
    std::vector<int64_t> ids;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) ids.push_back(st.int64(0));
    if (rc != SQLITE_DONE) return std::unexpected(st.error());
    return ids;
}

DbResult<void> LibraryDb::set_missing(int64_t track_id, bool missing) {
    if (auto ours = check_not_replaced(); !ours) return std::unexpected(ours.error());
    Query st(*this, missing ? "INSERT OR IGNORE INTO missing_tracks (track_id) VALUES (?1)"
                            : "DELETE FROM missing_tracks WHERE track_id = ?1");
    if (auto b = st.bind(track_id); !b) return b;
    return st.run();
}

DbResult<std::vector<int64_t>> LibraryDb::tracks_of_file(const platform::FileStamp& file) const {
    Query st(*this,
             "SELECT track_id FROM file_stamps WHERE volume = ?1 AND file = ?2 AND size = ?3 AND written_ns = ?4");
    if (auto b = st.bind(std::bit_cast<int64_t>(file.volume), std::bit_cast<int64_t>(file.file),
                         std::bit_cast<int64_t>(file.size), file.written_ns);
        !b)
        return std::unexpected(b.error());
    std::vector<int64_t> ids;
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) ids.push_back(st.int64(0));
    if (rc != SQLITE_DONE) return std::unexpected(st.error());
    return ids;
}

}  // namespace tolvaren
