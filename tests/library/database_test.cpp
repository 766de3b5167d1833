#include "library/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <utility>

#include "platform/threads.h"
#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::TempDir;

namespace {

Track make_track(std::string_view path, std::string title, std::string artist = "A", std::string album = "B",
                 double secs = 1.0) {
    return Track{native(path), std::move(title), std::move(artist), std::move(album), Duration::from_secs_f64(secs), 0};
}

std::string scalar(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return out;
}

// Column `column` of every row `sql` gives, as text.
std::vector<std::string> column_of(sqlite3* db, const char* sql, int column) {
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
    while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(st, column);
        out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(st);
    return out;
}

// The ids of a list of tracks, held or loaded.
std::vector<int64_t> ids_of(const auto& tracks) {
    std::vector<int64_t> ids;
    for (const auto& t : tracks) ids.push_back(t.id);
    return ids;
}

class Db : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir / "library.db";
    LibraryDb db = std::move(LibraryDb::open(file).value());

    int64_t add(const std::string& name) { return db.upsert_track(make_track("/m/" + name, name)).value(); }
};

}  // namespace

TEST_F(Db, OpenCreatesSchemaInWalModeAndReopenChangesNothing) {
    EXPECT_EQ(scalar(db.handle(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db.handle(), "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                                  "('tracks','folders','playlists','playlist_tracks')"),
              "4");
    const int64_t id = add("song");
    ASSERT_TRUE(db.add_folder("/music"));
    ASSERT_TRUE(db.create_playlist("Mix"));
    db = std::move(LibraryDb::open(file).value());
    EXPECT_EQ(scalar(db.handle(), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(db.handle(), "PRAGMA foreign_keys"), "1");
    auto tracks = db.load_tracks().value();
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].id, id);
    EXPECT_EQ(db.load_folders().value(), std::vector<std::filesystem::path>{"/music"});
    EXPECT_EQ(db.load_playlists().value().size(), 1u);
}

TEST_F(Db, EmptyLibraryLoadsEmptyLists) {
    EXPECT_TRUE(db.load_tracks().value().empty());
    EXPECT_TRUE(db.load_folders().value().empty());
    EXPECT_TRUE(db.load_playlists().value().empty());
}

TEST_F(Db, UpsertKeepsIdAndReplacesFields) {
    const int64_t id = db.upsert_track(make_track("/m/a.mp3", "Old", "X", "Y", 10.0)).value();
    const int64_t other = add("b");
    const int64_t again = db.upsert_track(make_track("/m/a.mp3", "New", "Z", "W", 61.25)).value();
    EXPECT_EQ(again, id);
    EXPECT_NE(other, id);
    auto tracks = db.load_tracks().value();
    ASSERT_EQ(tracks.size(), 2u);
    const TrackView t = tracks[0].id == id ? tracks[0] : tracks[1];
    EXPECT_EQ(t.title, "New");
    EXPECT_EQ(t.artist, "Z");
    EXPECT_EQ(t.album, "W");
    EXPECT_EQ(t.duration, (Duration{61, 250'000'000}));
}

TEST_F(Db, BatchUpsertMatchesSingleUpserts) {
    const int64_t existing = db.upsert_track(make_track("/m/a", "a")).value();
    std::vector<Track> batch{make_track("/m/a", "a2"), make_track("/m/b", "b"), make_track("/m/c", "c")};
    auto results = db.upsert_tracks(batch);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].value(), existing);
    EXPECT_TRUE(results[1] && results[2]);
    EXPECT_EQ(db.load_tracks().value().size(), 3u);
    EXPECT_EQ(scalar(db.handle(), "SELECT title FROM tracks WHERE path = '/m/a'"), "a2");
}

TEST_F(Db, LoadTracksOrdersByArtistAlbumTitleIgnoringAsciiCase) {
    db.upsert_track(make_track("/1", "b", "beta", "x"));
    db.upsert_track(make_track("/2", "A", "Beta", "x"));
    db.upsert_track(make_track("/3", "z", "alpha", "Y"));
    db.upsert_track(make_track("/4", "c", "BETA", "a"));
    std::vector<PathString> order;
    const auto loaded = db.load_tracks().value();
    for (const TrackView t : loaded) order.emplace_back(t.path);
    EXPECT_EQ(order, (std::vector<PathString>{native("/3"), native("/4"), native("/2"), native("/1")}));
}

// The load's order against SQLite's own ORDER BY, on texts built to hit the
// collation's corners: case pairs, '_' and '[' (between the two cases of
// ASCII), letters above ASCII (which NOCASE does not fold), one text the
// prefix of another, empty texts, and NULs inside a text (where NOCASE stops
// comparing and lets the length decide). Rows equal under NOCASE keep the
// table's order.
TEST_F(Db, LoadTracksOrderMatchesSqliteNocaseOnRandomTexts) {
    std::mt19937 rng(7);
    const std::string alphabet[] = {"a", "A", "b",  "B", "_", "[", "\xc3\xa9", "\xc3\x89",
                                    "0", "z", " ", std::string(1, '\0')};
    auto text = [&] {
        std::string s;
        const size_t n = rng() % 11;
        for (size_t i = 0; i < n; ++i) s += alphabet[rng() % std::size(alphabet)];
        return s;
    };
    std::vector<Track> batch;
    for (int i = 0; i < 3000; ++i) {
        // Few artists and albums, so the later texts decide often.
        std::string artist = rng() % 4 == 0 ? text() : std::string(rng() % 3 == 0 ? "Ab" : "aB");
        std::string album = rng() % 3 == 0 ? text() : std::string(rng() % 2 ? "x" : "X");
        batch.push_back(make_track("/m/" + std::to_string(i), text(), std::move(artist), std::move(album)));
    }
    for (const auto& r : db.upsert_tracks(batch)) ASSERT_TRUE(r);

    std::vector<int64_t> expected;
    for (const std::string& id : column_of(db.handle(),
                                           "SELECT id FROM tracks ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, "
                                           "title COLLATE NOCASE, id",
                                           0))
        expected.push_back(std::stoll(id));
    ASSERT_EQ(expected.size(), batch.size());
    EXPECT_EQ(ids_of(db.load_tracks().value()), expected);
}

// A library written before the list-order index existed gets it when opened,
// and the load's order is then read from it, not sorted: a large library's
// load took three times as long with the sort.
TEST(DbFile, AnOlderLibraryGetsTheListOrderIndexThatServesTheLoad) {
    TempDir dir;
    const auto file = dir / "library.db";
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, "
                               "title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL, "
                               "duration_s REAL NOT NULL DEFAULT 0);"
                               "INSERT INTO tracks VALUES (1, '/b', 'T', 'b', 'x', 1), (2, '/a', 'T', 'A', 'x', 2),"
                               " (3, '/c', 't', 'B', 'X', 3);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    LibraryDb db = std::move(LibraryDb::open(file).value());
    EXPECT_EQ(scalar(db.handle(), "SELECT count(*) FROM sqlite_master WHERE name = 'tracks_in_list_order'"), "1");
    std::string plan;
    for (const std::string& step : column_of(db.handle(),
                                             "EXPLAIN QUERY PLAN SELECT id, path, title, artist, album, duration_s "
                                             "FROM tracks ORDER BY artist COLLATE NOCASE, album COLLATE NOCASE, "
                                             "title COLLATE NOCASE, id",
                                             3))
        plan.append(step).append("\n");
    EXPECT_NE(plan.find("COVERING INDEX tracks_in_list_order"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;  // no sort
    // Equal under NOCASE: table order.
    EXPECT_EQ(ids_of(db.load_tracks().value()), (std::vector<int64_t>{2, 1, 3}));
}

// A large library is read from both ends of the list at once, by two
// connections: the list must be the one read from its start, whatever the
// count (even, odd, one) and however many texts are equal under NOCASE.
TEST_F(Db, ReadFromBothEndsTheListIsTheOneReadFromTheStart) {
    // Enough rows for the second reader to take part (it starts while the
    // first reads), nearly all of them equal under NOCASE: wherever the two
    // ends meet, they meet inside a run that only the ids order.
    std::vector<Track> tracks;
    const char* artists[] = {"a", "A", "a", "A", "a", "A", "b", "Ärger"};
    for (int i = 0; i < 20'001; ++i)
        tracks.push_back(make_track("/m/" + std::to_string(i) + ".flac", i % 3 ? "Same" : "same",
                                    artists[i % 1000 == 999 ? 6 + i % 2 : i % 6], i % 7 ? "x" : "X", 1.0 + i));
    auto check = [&](size_t count) {
        SCOPED_TRACE(count);
        const TrackStore from_start = db.load_tracks(SIZE_MAX).value();
        ASSERT_EQ(from_start.size(), count);
        const TrackStore from_both = db.load_tracks(1).value();
        EXPECT_EQ(from_both.to_vector(), from_start.to_vector());
    };
    db.upsert_tracks({tracks.begin(), tracks.begin() + 1});
    check(1);
    db.upsert_tracks({tracks.begin() + 1, tracks.begin() + 2});
    check(2);
    db.upsert_tracks({tracks.begin() + 2, tracks.end()});
    check(20'001);

    // Another connection writing: read from the start, not waited for.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.load_tracks(1).value().size(), 20'001u);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Neither read left a transaction open: the library still takes writes.
    EXPECT_TRUE(db.upsert_track(make_track("/m/new.flac", "New")));
}

TEST_F(Db, PlaylistsSortByNameNoCaseAndMayShareNames) {
    db.create_playlist("beta");
    db.create_playlist("Alpha");
    const int64_t g = db.create_playlist("gamma").value();
    db.create_playlist("Delta");
    ASSERT_TRUE(db.rename_playlist(g, "Alpha"));  // two playlists now share a name
    std::vector<std::string> names;
    const auto lists = db.load_playlists().value();
    for (const auto& p : lists) names.push_back(p.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha", "beta", "Delta"}));
}

TEST_F(Db, AddToPlaylistAppendsOnceAndKeepsFirstPosition) {
    const int64_t p = db.create_playlist("P").value();
    const int64_t t1 = add("1"), t2 = add("2"), t3 = add("3"), t4 = add("4");
    ASSERT_TRUE(db.add_to_playlist(p, t1));
    EXPECT_EQ(scalar(db.handle(), "SELECT position FROM playlist_tracks"), "0");
    ASSERT_TRUE(db.add_to_playlist(p, t2));
    ASSERT_TRUE(db.add_to_playlist(p, t3));
    ASSERT_TRUE(db.add_to_playlist(p, t1));  // already there: stays first
    EXPECT_EQ(ids_of(db.playlist_entries(p).value()), (std::vector<int64_t>{t1, t2, t3}));
    ASSERT_TRUE(db.remove_from_playlist(p, t2));
    ASSERT_TRUE(db.add_to_playlist(p, t4));
    EXPECT_EQ(scalar(db.handle(), "SELECT position FROM playlist_tracks WHERE track_id = 4"), "3");
    EXPECT_EQ(ids_of(db.playlist_entries(p).value()), (std::vector<int64_t>{t1, t3, t4}));
}

TEST_F(Db, MoveInPlaylist) {
    struct Case {
        int64_t from, to;
        std::vector<int> order;  // indices into {a, b, c}
    };
    const Case cases[] = {
        {0, 2, {1, 2, 0}}, {2, 0, {2, 0, 1}}, {1, 1, {0, 1, 2}},  {0, 3, {0, 1, 2}},
        {3, 0, {0, 1, 2}}, {-1, 0, {0, 1, 2}}, {1, 0, {1, 0, 2}},
    };
    const int64_t ids[] = {add("a"), add("b"), add("c")};
    for (const auto& c : cases) {
        const int64_t p = db.create_playlist("P").value();
        for (int64_t id : ids) db.add_to_playlist(p, id);
        ASSERT_TRUE(db.move_in_playlist(p, c.from, c.to));
        std::vector<int64_t> want;
        for (int i : c.order) want.push_back(ids[i]);
        EXPECT_EQ(ids_of(db.playlist_entries(p).value()), want) << c.from << " -> " << c.to;
    }
}

// A move rewrites only the entries between `from` and `to`, in one
// transaction: a statement failing half-way leaves the playlist as it was.
TEST_F(Db, MoveWritesOnlyTheRangeAndNeverHalfWay) {
    std::vector<int64_t> ids;
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) ids.push_back(add(n));
    const int64_t p = db.create_playlist("P").value();
    for (int64_t id : ids) db.add_to_playlist(p, id);
    ASSERT_TRUE(db.remove_from_playlist(p, ids[1]));  // positions 0, 2, 3, 4, 5: a gap
    ASSERT_EQ(sqlite3_exec(db.handle(),
                           "CREATE TEMP TABLE writes (n INTEGER);"
                           "CREATE TEMP TRIGGER count_writes AFTER UPDATE ON playlist_tracks "
                           "BEGIN INSERT INTO writes VALUES (1); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // [a c d e f]: moving c (1) to 3 gives [a d e c f], writing entries 1..3 only.
    ASSERT_TRUE(db.move_in_playlist(p, 1, 3));
    EXPECT_EQ(ids_of(db.playlist_entries(p).value()), (std::vector<int64_t>{ids[0], ids[3], ids[4], ids[2], ids[5]}));
    EXPECT_EQ(scalar(db.handle(), "SELECT count(*) FROM writes"), "3");

    // The third write of the next move fails: nothing of it stays.
    const std::string before = scalar(db.handle(), "SELECT group_concat(track_id || ':' || position) FROM "
                                                   "(SELECT * FROM playlist_tracks ORDER BY position)");
    const std::string trigger = "CREATE TEMP TRIGGER boom BEFORE UPDATE ON playlist_tracks WHEN NEW.track_id = " +
                                std::to_string(ids[3]) + " BEGIN SELECT RAISE(ABORT, 'boom'); END;";
    ASSERT_EQ(sqlite3_exec(db.handle(), trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    auto r = db.move_in_playlist(p, 4, 0);  // [f a d e c]: d is written third
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "boom");
    EXPECT_EQ(scalar(db.handle(), "SELECT group_concat(track_id || ':' || position) FROM "
                                  "(SELECT * FROM playlist_tracks ORDER BY position)"),
              before);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));  // no transaction left open
}

TEST_F(Db, RenameAndDeleteTellAMissingPlaylist) {
    const int64_t p = db.create_playlist("P").value();
    EXPECT_EQ(db.rename_playlist(p, "Q"), true);
    EXPECT_EQ(db.rename_playlist(p + 1, "Q"), false);
    EXPECT_EQ(db.delete_playlist(p), true);
    EXPECT_EQ(db.delete_playlist(p), false);
}

TEST_F(Db, DeletingPlaylistCascadesToEntriesButKeepsTracks) {
    const int64_t p = db.create_playlist("P").value();
    db.add_to_playlist(p, add("a"));
    db.add_to_playlist(p, add("b"));
    ASSERT_TRUE(db.delete_playlist(p));
    EXPECT_EQ(scalar(db.handle(), "SELECT count(*) FROM playlist_tracks"), "0");
    EXPECT_EQ(db.load_tracks().value().size(), 2u);
    // AUTOINCREMENT: a deleted id is never reused.
    EXPECT_GT(db.create_playlist("Q").value(), p);
}

TEST_F(Db, UnexpectedColumnTypesFailTheLoad) {
    add("a");
    ASSERT_EQ(sqlite3_exec(db.handle(), "UPDATE tracks SET duration_s = 'long'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_FALSE(db.load_tracks());
    ASSERT_EQ(sqlite3_exec(db.handle(), "UPDATE tracks SET duration_s = 3", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.load_tracks().value().at(0).duration, (Duration{3, 0}));
    ASSERT_EQ(sqlite3_exec(db.handle(), "UPDATE tracks SET duration_s = -4.5", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.load_tracks().value().at(0).duration, Duration{});
    ASSERT_EQ(sqlite3_exec(db.handle(), "UPDATE tracks SET duration_s = 1e300", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(db.load_tracks().value().at(0).duration, Duration{});
    ASSERT_EQ(sqlite3_exec(db.handle(), "UPDATE tracks SET duration_s = 1, title = x'4142'", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(db.load_tracks());
}

TEST_F(Db, NonUtf8PathsStayApartAndRoundTrip) {
    const std::string p1("/m/caf\xE9.mp3"), p2("/m/caf\xE8.mp3");  // not valid Unicode
    const int64_t id1 = db.upsert_track(make_track(p1, "one")).value();
    const int64_t id2 = db.upsert_track(make_track(p2, "two")).value();
    EXPECT_NE(id1, id2);
    EXPECT_EQ(db.upsert_track(make_track(p1, "one again")).value(), id1);
    // A valid UTF-8 path that looks like the lossy form is a third track.
    EXPECT_NE(db.upsert_track(make_track("/m/caf\xEF\xBF\xBD.mp3", "three")).value(), id1);
    std::vector<PathString> paths;
    const auto loaded = db.load_tracks().value();
    for (const TrackView t : loaded) paths.emplace_back(t.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<PathString>{native("/m/caf\xE8.mp3"), native("/m/caf\xE9.mp3"),
                                              native("/m/caf\xEF\xBF\xBD.mp3")}));
    ASSERT_TRUE(db.add_folder(native("/m/d\xFF")));
    ASSERT_TRUE(db.add_folder(native("/m/d\xFF")));
    EXPECT_EQ(db.load_folders().value(), std::vector<std::filesystem::path>{native("/m/d\xFF")});
}

TEST(DbOpen, FailsOnAFileThatIsNotADatabaseAndLeavesItAlone) {
    TempDir dir;
    const auto file = dir / "library.db";
    {
        std::ofstream(file, std::ios::binary)
            << "this is not a database, just some text that is long enough to fill a header.......";
    }
    const auto size = std::filesystem::file_size(file);
    auto db = LibraryDb::open(file);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code & 0xff, SQLITE_NOTADB);
    EXPECT_FALSE(db.error().message.empty());
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST(DbOpen, FailsWhenTheFolderIsMissing) {
    TempDir dir;
    auto db = LibraryDb::open(dir / "missing" / "library.db");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code & 0xff, SQLITE_CANTOPEN);
}

TEST(DbOpen, ADatabaseLockedPastTheBusyTimeoutFailsWithSqlitesMessage) {
    TempDir dir;
    const auto file = dir / "library.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    auto db = LibraryDb::open(file);  // waits the 5 s busy timeout
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code & 0xff, SQLITE_BUSY);
    EXPECT_EQ(db.error().message, "database is locked");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Nothing was lost: the other connection's table is still there.
    auto reopened = LibraryDb::open(file);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(scalar(reopened->handle(), "SELECT count(*) FROM sqlite_master WHERE name = 't'"), "1");
}

TEST(DbReplaced, AnotherDatabaseMovedOverTheFileIsNotWrittenAndStaysWhole) {
    // Another library is moved over the open one (as a user restoring a
    // backup would). The program notices before its next write, writes
    // nothing more, and the moved-in file stays a sound database: now,
    // while the program still runs, and after it ends.
    TempDir dir;
    const auto file = dir / "library.db";
    auto db = LibraryDb::open(file);
    ASSERT_TRUE(db);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(db->upsert_track(make_track("/m/" + std::to_string(i), "Ours")));
    {
        auto other = LibraryDb::open(dir / "backup.db");
        ASSERT_TRUE(other);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(other->upsert_track(make_track("/b/" + std::to_string(i), "Theirs")));
    }
    std::error_code moved;
    std::filesystem::rename(dir / "backup.db", file, moved);
#ifdef _WIN32
    // SQLite opens the file without letting others delete or replace it.
    if (moved) GTEST_SKIP() << "an open database cannot be replaced here: " << moved.message();
#endif
    ASSERT_FALSE(moved) << moved.message();

    ::testing::internal::CaptureStderr();
    const auto refused = db->upsert_track(make_track("/m/late", "Late"));
    const auto again = db->add_folder("/music");
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the library database file was replaced by another file: changes are no longer saved");
    EXPECT_FALSE(is_read_only(refused.error()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, refused.error().message);
    EXPECT_EQ(said, "[library] " + refused.error().message + "\n");  // once

    auto check = [&file](const char* when) {
        SCOPED_TRACE(when);
        sqlite3* fresh = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &fresh), SQLITE_OK);
        EXPECT_EQ(scalar(fresh, "PRAGMA integrity_check"), "ok");
        EXPECT_EQ(scalar(fresh, "SELECT group_concat(title) FROM tracks"), "Theirs,Theirs,Theirs");
        sqlite3_close(fresh);
    };
    check("while the program runs");
    db = std::unexpected(DbError{});  // the program ends
    check("after the program ended");
}

namespace {

// A library as a version before any additions wrote it: the original four
// tables and a track, in `journal` mode.
void make_older_library(const std::filesystem::path& file, const char* journal) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
    const std::string sql =
        std::string("PRAGMA journal_mode = ") + journal +
        ";"
        "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,"
        " artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);"
        "CREATE TABLE folders (path TEXT PRIMARY KEY);"
        "CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
        "CREATE TABLE playlist_tracks (playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,"
        " track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE, position INTEGER NOT NULL DEFAULT 0,"
        " UNIQUE(playlist_id, track_id));"
        "INSERT INTO tracks VALUES (1, '/m/a.mp3', 'A', 'Ann', 'X', 1);";
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(raw);
}

// Another program's connection holding the write lock (BEGIN IMMEDIATE, a
// row written) until release.
struct HeldLock {
    sqlite3* other = nullptr;
    explicit HeldLock(const std::filesystem::path& file) {
        EXPECT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO folders VALUES ('/theirs');", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(other);
    }
    void release() {
        // In rollback-journal mode the commit waits for readers that still
        // hold the file (the open under test, the one making the additions);
        // without the wait a busy commit would be rolled back by the close.
        if (other != nullptr) {
            sqlite3_busy_timeout(other, 20000);
            EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(other);
        }
        sqlite3_close(std::exchange(other, nullptr));
    }
    ~HeldLock() { release(); }
};

std::string schema_names(sqlite3* db) {
    std::string names;
    for (const std::string& name :
         column_of(db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name", 0))
        names.append(name).append(" ");
    return names;
}

}  // namespace

// Another program holds the write lock of a library an older version wrote
// while it is opened: the open does not fail, the library reads and
// writes as before, and what the older version lacked is made once the lock
// goes. A file still in rollback-journal mode gets the write-ahead log then too.
TEST(DbOpen, AnOlderLibraryLockedByAnotherProgramOpensAndGetsItsAdditionsOnceTheLockGoes) {
    for (const char* journal : {"WAL", "DELETE"}) {
        SCOPED_TRACE(journal);
        TempDir dir;
        const auto file = dir / "library.db";
        make_older_library(file, journal);
        HeldLock lock(file);

        auto db = LibraryDb::open(file);
        ASSERT_TRUE(db) << db.error().message;
        std::vector<std::string> missing{"settings",       "file_stamps",         "tag_history", "retag_files",
                                         "tracks_in_list_order", "missing_tracks", "file_stamps_by_file",
                                         "tag_history_tags"};
        if (std::string(journal) == "DELETE") missing.insert(missing.begin(), "write-ahead log");
        EXPECT_EQ(db->missing_additions(), missing);
        EXPECT_EQ(ids_of(db->load_tracks().value()), std::vector<int64_t>{1});
        EXPECT_FALSE(db->setting("loudness"));  // no table yet: the caller goes on without

        platform::Worker completing =
            platform::spawn_worker("schema", [&file] { EXPECT_TRUE(LibraryDb::complete_schema(file)); });
        // It waits: nothing can be made while the other program holds the lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(completing.finished());
        EXPECT_EQ(schema_names(db->handle()), "folders playlist_tracks playlists tracks ");

        lock.release();
        completing.join();
        EXPECT_EQ(schema_names(db->handle()),
                  "file_stamps file_stamps_by_file folders missing_tracks playlist_tracks playlists retag_files "
                  "settings tag_history tag_history_path tag_history_tags tracks tracks_in_list_order ");
        EXPECT_EQ(scalar(db->handle(), "PRAGMA journal_mode"), "wal");
        // The connection opened before uses them at once, and the other
        // program's row is there.
        ASSERT_TRUE(db->set_setting("loudness", "album"));
        EXPECT_EQ(db->setting("loudness").value(), std::optional<std::string>("album"));
        EXPECT_EQ(db->load_folders().value(), std::vector<std::filesystem::path>{"/theirs"});
        ASSERT_TRUE(db->upsert_track(make_track("/m/b.mp3", "B", "Ann")));
        EXPECT_EQ(db->load_tracks().value().size(), 2u);
        // A later open has nothing left to make.
        EXPECT_TRUE(LibraryDb::open(file).value().missing_additions().empty());
    }
}

// A row another program stored at an enormous id, with the write lock held
// elsewhere (the list is then read from one end) or not: the load sizes
// nothing by the id and gives every row.
TEST(DbLoad, AnEnormousIdDoesNotSizeTheLoad) {
    for (const bool locked : {true, false}) {
        for (const size_t from_both_ends : {size_t{0}, LibraryDb::kLoadFromBothEnds}) {
            SCOPED_TRACE(::testing::Message() << "locked " << locked << ", from both ends at " << from_both_ends);
            TempDir dir;
            const auto file = dir / "library.db";
            {
                LibraryDb db = std::move(LibraryDb::open(file).value());
                for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.upsert_track(make_track("/m/" + std::to_string(i), "T")));
                ASSERT_EQ(sqlite3_exec(db.handle(),
                                       "INSERT INTO tracks (id, path, title, artist, album)"
                                       " VALUES (9000000000000000000, '/m/huge', 'T', 'Z', 'Z')",
                                       nullptr, nullptr, nullptr),
                          SQLITE_OK);
            }
            std::optional<HeldLock> lock;
            if (locked) lock.emplace(file);
            LibraryDb db = std::move(LibraryDb::open(file).value());
            auto tracks = db.load_tracks(from_both_ends);
            ASSERT_TRUE(tracks) << tracks.error().message;
            EXPECT_EQ(ids_of(*tracks), (std::vector<int64_t>{1, 2, 3, 9'000'000'000'000'000'000}));
        }
    }
}
