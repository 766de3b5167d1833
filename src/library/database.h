// LibraryDb: the one connection to the library database (tracks, folders,
// playlists and their entries). Used only on the UI thread.
//
// Every operation returns its value or a DbError (SQLite's extended result
// code and message); callers decide whether an error matters.
//
// Paths: a path whose bytes are valid UTF-8 is stored as TEXT. A path that is
// not valid UTF-8 is stored as a BLOB of its raw bytes, so two such files can
// never collapse into one row; such a path only shows lossily on screen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "library/track.h"
#include "library/track_store.h"
#include "platform/file_identity.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvaren {

struct DbError {
    int code = 0;          // SQLite extended result code
    std::string message;   // SQLite's description
};

template <class T>
using DbResult = std::expected<T, DbError>;

// True for the errors that mean another connection holds a lock: the same
// statement may succeed later.
bool is_busy(const DbError& e) noexcept;

// True when the database file cannot be written (its permissions, a
// read-only medium). Not for a file replaced while open (see LibraryDb).
bool is_read_only(const DbError& e) noexcept;

// Why a write failed when the cause is the database and not the statement,
// so that every other write fails the same way for now: its disk is full,
// the file is read-only or was replaced (see LibraryDb), the disk or the
// file fails, or SQLite lacks memory or permission. None for a lock
// (is_busy) and for what a statement does itself (a constraint, a value
// too large).
enum class StorageFault { DiskFull, ReadOnly, Replaced, DiskError, Other };
std::optional<StorageFault> storage_fault(const DbError& e) noexcept;

class LibraryDb;

// A transaction as a scope: begun by `begin`, made permanent by `commit`,
// rolled back when the guard goes without a commit. Move-only.
class Transaction {
public:
    // BEGIN IMMEDIATE: takes the write lock now (waiting up to the busy
    // timeout), so the statements inside never fail for a lock.
    static DbResult<Transaction> begin(LibraryDb& db);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // COMMIT; on failure the transaction is rolled back and the error returned.
    DbResult<void> commit();
    // False once SQLite has rolled the transaction back on its own (some I/O
    // and disk-full errors do): later statements would run outside it.
    bool active() const noexcept;

private:
    explicit Transaction(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Writes stop for good once the file at the database's path is no longer
// the one that was opened (another program moved a file over it): its
// write-ahead log would otherwise mix this connection's pages into the
// other file. Every write then fails with SQLITE_READONLY_DBMOVED, and
// standard error says so once.
class LibraryDb {
public:
    // Opens (creating if missing) the database file and applies the schema:
    // the original tables, waiting for another connection's lock up to the
    // busy timeout (a file that has them needs no lock), then what later
    // versions added (more tables, an index, the write-ahead log). Those it
    // cannot make within a moment (another program holds the write lock, the
    // file is read-only or its disk full) are left to complete_schema (see
    // missing_additions), so such a file always opens. Fails for a file that
    // cannot be opened or read (also for another program's lock past the
    // busy timeout), or a new file whose tables cannot be made.
    static DbResult<LibraryDb> open(const std::filesystem::path& file);

    // The additions open could not make (another program held the lock, the
    // file is read-only or full), by name; empty when the file had or got
    // them all. Code that uses one copes while it is missing.
    const std::vector<std::string>& missing_additions() const noexcept;

    // Makes every addition the database at `file` lacks, through a
    // connection of its own, waiting for another program's lock as long as
    // it takes; other failures are said once on standard error and tried
    // again every few seconds. Returns once they are all there, or with
    // SQLITE_INTERRUPT when the calling worker is asked to stop (SQLite
    // undoes a half-made index). Fails when the file cannot be opened. A
    // worker thread; another connection's statements see the additions at
    // their next use.
    static DbResult<void> complete_schema(const std::filesystem::path& file);

    // The path the database was opened at.
    const std::filesystem::path& file() const noexcept { return file_; }

    LibraryDb(LibraryDb&& other) noexcept;
    LibraryDb& operator=(LibraryDb&& other) noexcept;
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;
    ~LibraryDb();

    // All tracks ordered by artist, album, title (case-insensitive for ASCII).
    // From `from_both_ends` tracks on, a second connection reads the list
    // from its end while this one reads it from its start.
    static constexpr size_t kLoadFromBothEnds = 50'000;
    DbResult<TrackStore> load_tracks(size_t from_both_ends = kLoadFromBothEnds) const;
    DbResult<std::vector<std::filesystem::path>> load_folders() const;
    // All playlists ordered by name (case-insensitive for ASCII).
    DbResult<std::vector<Playlist>> load_playlists() const;

    DbResult<void> add_folder(const std::filesystem::path& folder);

    // The program's own settings, one text value per key (table `settings`):
    // none when `key` was never set.
    DbResult<std::optional<std::string>> setting(const std::string& key) const;
    DbResult<void> set_setting(const std::string& key, const std::string& value);

    // Inserts the track or, when its path is known, replaces its tags and
    // duration; returns the row id, which never changes for a path.
    DbResult<int64_t> upsert_track(const Track& track);

    // Upserts several tracks in one transaction; element i is the result for
    // tracks[i]. A track whose upsert fails is left out alone (the rest
    // commit). Same rows as calling upsert_track for each.
    std::vector<DbResult<int64_t>> upsert_tracks(const std::vector<Track>& tracks);

    DbResult<int64_t> create_playlist(const std::string& name);
    // Both return whether a playlist with that id existed.
    DbResult<bool> rename_playlist(int64_t playlist_id, const std::string& name);
    DbResult<bool> delete_playlist(int64_t playlist_id);
    // The playlist's tracks in position order.
    DbResult<std::vector<Track>> playlist_entries(int64_t playlist_id) const;
    // Appends the track after the current last position; a track already in
    // the playlist stays where it is.
    DbResult<void> add_to_playlist(int64_t playlist_id, int64_t track_id);
    DbResult<void> remove_from_playlist(int64_t playlist_id, int64_t track_id);
    // Moves the entry at position `from` to position `to` (0-based, in the
    // current order). Out-of-range positions or from == to change nothing.
    // The entries between the two are renumbered in one transaction: on any
    // failure the playlist keeps its old order.
    DbResult<void> move_in_playlist(int64_t playlist_id, int64_t from, int64_t to);

    // Gives the track `id` a new path (a file renamed or moved) and the
    // texts and duration read there; its id, playlist entries and stamp stay.
    DbResult<void> move_track(int64_t id, const Track& track);
    // Deletes the tracks `ids` in one transaction, with their playlist
    // entries, stamps and marks; all or nothing.
    DbResult<void> delete_tracks(const std::vector<int64_t>& ids);

    // The tracks whose files were found missing (table missing_tracks), and
    // setting or clearing that mark.
    DbResult<std::vector<int64_t>> load_missing() const;
    DbResult<void> set_missing(int64_t track_id, bool missing);

    // The tracks whose stored stamp names the file `file` names (same file
    // identity), with its size and write time: where a file that was
    // renamed or moved was known before.
    DbResult<std::vector<int64_t>> tracks_of_file(const platform::FileStamp& file) const;

    // How long a statement waits for another connection's lock before it
    // fails with a busy error (5 s after open; the UI thread lowers it to
    // a frame's budget).
    void set_busy_timeout(int milliseconds) noexcept;

    // The raw connection, for tests and diagnostics.
    sqlite3* handle() const noexcept { return db_; }

    // A statement of the cache, prepared on first use of `sql` (a string
    // literal: its address is the key). Internal to the database module.
    sqlite3_stmt* cached(const char* sql) const;

private:
    friend class Transaction;
    struct StatementFinalizer {
        void operator()(sqlite3_stmt* st) const noexcept;
    };
    explicit LibraryDb(sqlite3* db) noexcept : db_(db) {}
    // The list read from both ends at once, in one snapshot; none when that
    // cannot be done here (a database in memory, another connection
    // writing, a file that cannot be opened a second time).
    std::optional<DbResult<TrackStore>> load_tracks_from_both_ends() const;
    // Succeeds while the file at the path is the one opened; see above.
    DbResult<void> check_not_replaced();

    sqlite3* db_ = nullptr;
    std::filesystem::path file_;
    std::optional<platform::FileStamp> identity_;  // none for a file it cannot stat (a URI, memory)
    bool replaced_ = false;
    int busy_timeout_ms_ = 5000;
    std::vector<std::string> missing_;
    mutable std::unordered_map<const char*, std::unique_ptr<sqlite3_stmt, StatementFinalizer>> statements_;
};

}  // namespace tolvaren
