#include "library/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "util/text.h"

namespace tolvaren {

namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA foreign_keys = ON;"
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

DbError error_of(sqlite3* db) {
    return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// A path parameter: TEXT when its bytes are UTF-8, else a BLOB of the raw bytes.
struct PathParam {
    const PathString* path;
};

// A prepared statement, finalized on destruction.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(stmt_); }

    bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    DbError error() const { return error_of(db_); }

    // Binds every argument by position (from ?1), clearing earlier bindings.
    template <class... Args>
    bool bind(const Args&... args) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        int index = 1;
        bool ok = true;
        ((ok = ok && bind_one(index++, args)), ...);
        return ok;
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

    int type(int col) const { return sqlite3_column_type(stmt_, col); }
    int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    double real(int col) const { return sqlite3_column_double(stmt_, col); }
    std::string text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::string blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
        return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
    }

private:
    bool bind_one(int i, int64_t v) { return sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }
    bool bind_one(int i, double v) { return sqlite3_bind_double(stmt_, i, v) == SQLITE_OK; }
    bool bind_one(int i, const std::string& v) {
        return sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool bind_one(int i, const PathParam& p) {
        const std::string& bytes = *p.path;
        if (is_valid_utf8(bytes)) return bind_one(i, bytes);
        return sqlite3_bind_blob(stmt_, i, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) ==
               SQLITE_OK;
    }

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
};

DbError mismatch(const char* what) {
    return DbError{SQLITE_MISMATCH, std::string("unexpected column type in ") + what};
}

// A path column: TEXT as UTF-8, BLOB as the raw bytes of a non-UTF-8 path.
bool read_path(const Statement& st, int col, PathString& out) {
    switch (st.type(col)) {
        case SQLITE_TEXT: out = st.text(col); return true;
        case SQLITE_BLOB: out = st.blob(col); return true;
        default: return false;
    }
}

bool read_text(const Statement& st, int col, std::string& out) {
    if (st.type(col) != SQLITE_TEXT) return false;
    out = st.text(col);
    return true;
}

// REAL or INTEGER seconds; a value that is negative, not finite or too large reads as zero.
bool read_duration(const Statement& st, int col, Duration& out) {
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

DbResult<std::vector<Track>> read_tracks(Statement& st, sqlite3* db, size_t expected_rows = 0) {
    std::vector<Track> tracks;
    tracks.reserve(expected_rows);
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        Track t;
        if (st.type(0) != SQLITE_INTEGER) return std::unexpected(mismatch("tracks.id"));
        t.id = st.int64(0);
        if (!read_path(st, 1, t.path)) return std::unexpected(mismatch("tracks.path"));
        if (!read_text(st, 2, t.title) || !read_text(st, 3, t.artist) || !read_text(st, 4, t.album))
            return std::unexpected(mismatch("tracks text columns"));
        if (!read_duration(st, 5, t.duration)) return std::unexpected(mismatch("tracks.duration_s"));
        tracks.push_back(std::move(t));
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db));
    return tracks;
}

}  // namespace

DbResult<LibraryDb> LibraryDb::open(const std::filesystem::path& file) {
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    if (raw == nullptr) return std::unexpected(DbError{rc, sqlite3_errstr(rc)});
    LibraryDb db(raw);  // closes the handle on every early return below
    if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(raw)});
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 5000);
    char* msg = nullptr;
    rc = sqlite3_exec(raw, kSchema, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        DbError err{sqlite3_extended_errcode(raw), msg ? msg : sqlite3_errstr(rc)};
        sqlite3_free(msg);
        return std::unexpected(std::move(err));
    }
    return db;
}

LibraryDb::LibraryDb(LibraryDb&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

LibraryDb& LibraryDb::operator=(LibraryDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

LibraryDb::~LibraryDb() { sqlite3_close_v2(db_); }

namespace {

constexpr unsigned char fold_ascii(unsigned char c) noexcept { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// SQLite's NOCASE collation: bytes compared with ASCII letters folded to lower
// case up to the shorter length, stopping at a NUL like SQLite does; when that
// finds no difference, the shorter text sorts first.
int nocase_compare(const std::string& a, const std::string& b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = fold_ascii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = fold_ascii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca - cb;
        if (ca == 0) break;
    }
    return static_cast<int>(a.size() > b.size()) - static_cast<int>(a.size() < b.size());
}

// The first eight folded bytes (up to a NUL) as a big-endian number: when two
// prefixes differ they order the texts exactly as nocase_compare does.
uint64_t nocase_prefix(const std::string& s) noexcept {
    uint64_t key = 0;
    size_t i = 0;
    for (; i < 8 && i < s.size() && s[i] != '\0'; ++i) key = (key << 8) | fold_ascii(static_cast<unsigned char>(s[i]));
    return key << (8 * (8 - i));
}

}  // namespace

DbResult<std::vector<Track>> LibraryDb::load_tracks() const {
    // The result is the order of "ORDER BY artist COLLATE NOCASE, album
    // COLLATE NOCASE, title COLLATE NOCASE". The rows are read in table order
    // and sorted here: SQLite's sorter takes twice as long on a large library.
    // Knowing the row count up front saves regrowing a large vector of tracks.
    size_t count = 0;
    {
        Statement c(db_, "SELECT count(*) FROM tracks");
        if (c.ok() && c.step() == SQLITE_ROW) count = static_cast<size_t>(std::max<int64_t>(0, c.int64(0)));
    }
    Statement st(db_, "SELECT id, path, title, artist, album, duration_s FROM tracks");
    if (!st.ok()) return std::unexpected(st.error());
    auto rows = read_tracks(st, db_, count);
    if (!rows) return rows;
    struct Key {
        uint64_t artist_prefix;
        uint32_t row;
    };
    std::vector<Key> order(rows->size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = Key{nocase_prefix((*rows)[i].artist), i};
    const std::vector<Track>& r = *rows;
    // Rows that compare equal keep the table's order (the row number decides).
    std::sort(order.begin(), order.end(), [&r](const Key& x, const Key& y) {
        if (x.artist_prefix != y.artist_prefix) return x.artist_prefix < y.artist_prefix;
        const Track& a = r[x.row];
        const Track& b = r[y.row];
        if (int c = nocase_compare(a.artist, b.artist)) return c < 0;
        if (int c = nocase_compare(a.album, b.album)) return c < 0;
        if (int c = nocase_compare(a.title, b.title)) return c < 0;
        return x.row < y.row;
    });
    std::vector<Track> sorted;
    sorted.reserve(order.size());
    for (const Key& k : order) sorted.push_back(std::move((*rows)[k.row]));
    return sorted;
}

DbResult<std::vector<std::filesystem::path>> LibraryDb::load_folders() const {
    Statement st(db_, "SELECT path FROM folders");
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
    Statement st(db_, "SELECT id, name FROM playlists ORDER BY name COLLATE NOCASE");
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

DbResult<void> LibraryDb::add_folder(const std::filesystem::path& folder) {
    Statement st(db_, "INSERT OR IGNORE INTO folders (path) VALUES (?1)");
    if (!st.ok() || !st.bind(PathParam{&folder.native()})) return std::unexpected(st.error());
    return st.run();
}

namespace {

constexpr const char* kUpsertSql =
    "INSERT INTO tracks (path, title, artist, album, duration_s)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT(path) DO UPDATE SET\n"
    "title = excluded.title, artist = excluded.artist, album = excluded.album, duration_s = excluded.duration_s";
constexpr const char* kTrackIdSql = "SELECT id FROM tracks WHERE path = ?1";

DbResult<int64_t> upsert_with(Statement& upsert, Statement& select, const Track& t, sqlite3* db) {
    if (!upsert.bind(PathParam{&t.path}, t.title, t.artist, t.album, t.duration.as_secs_f64()))
        return std::unexpected(error_of(db));
    if (auto r = upsert.run(); !r) return std::unexpected(r.error());
    upsert.reset();
    if (!select.bind(PathParam{&t.path})) return std::unexpected(error_of(db));
    int rc = select.step();
    if (rc == SQLITE_ROW) {
        int64_t id = select.int64(0);
        select.reset();
        return id;
    }
    DbError err = rc == SQLITE_DONE ? DbError{SQLITE_NOTFOUND, "track row not found after upsert"} : error_of(db);
    select.reset();
    return std::unexpected(std::move(err));
}

}  // namespace

DbResult<int64_t> LibraryDb::upsert_track(const Track& track) {
    Statement upsert(db_, kUpsertSql);
    if (!upsert.ok()) return std::unexpected(upsert.error());
    Statement select(db_, kTrackIdSql);
    if (!select.ok()) return std::unexpected(select.error());
    return upsert_with(upsert, select, track, db_);
}

std::vector<DbResult<int64_t>> LibraryDb::upsert_tracks(const std::vector<Track>& tracks) {
    std::vector<DbResult<int64_t>> results;
    if (tracks.empty()) return results;
    auto one_by_one = [&] {
        results.clear();
        for (const Track& t : tracks) results.push_back(upsert_track(t));
        return results;
    };
    if (tracks.size() == 1) return one_by_one();
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return one_by_one();
    {
        Statement upsert(db_, kUpsertSql);
        Statement select(db_, kTrackIdSql);
        if (!upsert.ok() || !select.ok()) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return one_by_one();
        }
        results.reserve(tracks.size());
        for (const Track& t : tracks) {
            results.push_back(upsert_with(upsert, select, t, db_));
            // Some errors (disk full, I/O) roll the whole transaction back;
            // then every track is retried on its own.
            if (sqlite3_get_autocommit(db_)) break;
        }
    }
    if (sqlite3_get_autocommit(db_)) return one_by_one();
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return one_by_one();
    }
    return results;
}

DbResult<int64_t> LibraryDb::create_playlist(const std::string& name) {
    Statement st(db_, "INSERT INTO playlists (name) VALUES (?1)");
    if (!st.ok() || !st.bind(name)) return std::unexpected(st.error());
    if (auto r = st.run(); !r) return std::unexpected(r.error());
    return sqlite3_last_insert_rowid(db_);
}

DbResult<void> LibraryDb::rename_playlist(int64_t playlist_id, const std::string& name) {
    Statement st(db_, "UPDATE playlists SET name = ?1 WHERE id = ?2");
    if (!st.ok() || !st.bind(name, playlist_id)) return std::unexpected(st.error());
    return st.run();
}

DbResult<void> LibraryDb::delete_playlist(int64_t playlist_id) {
    Statement st(db_, "DELETE FROM playlists WHERE id = ?1");
    if (!st.ok() || !st.bind(playlist_id)) return std::unexpected(st.error());
    return st.run();
}

DbResult<std::vector<Track>> LibraryDb::playlist_entries(int64_t playlist_id) const {
    Statement st(db_,
                 "SELECT t.id, t.path, t.title, t.artist, t.album, t.duration_s\n"
                 "FROM tracks t\n"
                 "JOIN playlist_tracks pt ON pt.track_id = t.id\n"
                 "WHERE pt.playlist_id = ?1\n"
                 "ORDER BY pt.position");
    if (!st.ok() || !st.bind(playlist_id)) return std::unexpected(st.error());
    return read_tracks(st, db_);
}

DbResult<void> LibraryDb::add_to_playlist(int64_t playlist_id, int64_t track_id) {
    Statement next(db_, "SELECT COALESCE(MAX(position), -1) + 1 FROM playlist_tracks WHERE playlist_id = ?1");
    if (!next.ok() || !next.bind(playlist_id)) return std::unexpected(next.error());
    if (next.step() != SQLITE_ROW) return std::unexpected(error_of(db_));
    const int64_t position = next.int64(0);
    next.reset();
    Statement ins(db_,
                  "INSERT OR IGNORE INTO playlist_tracks (playlist_id, track_id, position) VALUES (?1, ?2, ?3)");
    if (!ins.ok() || !ins.bind(playlist_id, track_id, position)) return std::unexpected(ins.error());
    return ins.run();
}

DbResult<void> LibraryDb::remove_from_playlist(int64_t playlist_id, int64_t track_id) {
    Statement st(db_, "DELETE FROM playlist_tracks WHERE playlist_id = ?1 AND track_id = ?2");
    if (!st.ok() || !st.bind(playlist_id, track_id)) return std::unexpected(st.error());
    return st.run();
}

DbResult<void> LibraryDb::move_in_playlist(int64_t playlist_id, int64_t from, int64_t to) {
    std::vector<int64_t> ids;
    {
        Statement st(db_, "SELECT track_id FROM playlist_tracks WHERE playlist_id = ?1 ORDER BY position");
        if (!st.ok() || !st.bind(playlist_id)) return std::unexpected(st.error());
        int rc;
        while ((rc = st.step()) == SQLITE_ROW) ids.push_back(st.int64(0));
        if (rc != SQLITE_DONE) return std::unexpected(error_of(db_));
    }
    const auto n = static_cast<int64_t>(ids.size());
    if (from < 0 || to < 0 || from >= n || to >= n || from == to) return {};
    const int64_t moved = ids[static_cast<size_t>(from)];
    ids.erase(ids.begin() + from);
    ids.insert(ids.begin() + to, moved);
    Statement up(db_, "UPDATE playlist_tracks SET position = ?1 WHERE playlist_id = ?2 AND track_id = ?3");
    if (!up.ok()) return std::unexpected(up.error());
    for (int64_t i = 0; i < n; ++i) {
        if (!up.bind(i, playlist_id, ids[static_cast<size_t>(i)])) return std::unexpected(up.error());
        if (auto r = up.run(); !r) return r;
    }
    return {};
}

}  // namespace tolvaren
