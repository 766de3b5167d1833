#include "library/file_stamps.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>

#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::TempDir;

namespace {

constexpr int64_t kSecond = 1'000'000'000;

ScanStamp stamp_of(uint64_t file, int64_t changed_ns, int64_t checked_ns) {
    return ScanStamp{platform::FileStamp{std::numeric_limits<uint64_t>::max(), file, 1234, changed_ns - 5 * kSecond,
                                         changed_ns},
                     checked_ns};
}

int64_t stored(LibraryDb& db, const char* path, const ScanStamp& s) {
    const int64_t id = db.upsert_track(Track{native(path), "T", "A", "B", {}, 0}).value();
    EXPECT_TRUE(store_file_stamp(db, id, s).has_value());
    return id;
}

}  // namespace

TEST(FileStamps, TrustedOnlyWhenTakenTwoSecondsAfterTheLastChange) {
    const int64_t t = 1'700'000'000 * kSecond;
    struct Case {
        int64_t written, changed, checked;
        bool trusted;
    } cases[] = {
        {t, t, t + 2 * kSecond, true},
        {t, t, t + 2 * kSecond - 1, false},
        {t - 60 * kSecond, t, t + kSecond, false},  // write time set back: the change time counts
        {t + 60 * kSecond, t, t + 2 * kSecond, false},  // a write time in the future
        {t, t, t - kSecond, false},                      // a clock that went back
    };
    for (const Case& c : cases) {
        ScanStamp s{platform::FileStamp{1, 2, 3, c.written, c.changed}, c.checked};
        EXPECT_EQ(is_trusted(s), c.trusted) << c.written << " " << c.changed << " " << c.checked;
    }
}

TEST(FileStamps, LoadGivesTrustedStampsOfTheLibrarysTracks) {
    TempDir dir;
    auto db = LibraryDb::open(dir / "library.db").value();
    const int64_t t = 1'700'000'000 * kSecond;
    stored(db, "/m/trusted.mp3", stamp_of(1, t, t + 3 * kSecond));
    stored(db, "/m/fresh.mp3", stamp_of(2, t, t + kSecond));
    stored(db, "/m/replaced.mp3", stamp_of(3, t, t + 3 * kSecond));
    // The stamp is replaced, not added to.
    const int64_t again = stored(db, "/m/replaced.mp3", stamp_of(4, t, t + 3 * kSecond));
    const int64_t gone = stored(db, "/m/deleted.mp3", stamp_of(5, t, t + 3 * kSecond));
    stored(db, "/m/not-loaded.mp3", stamp_of(6, t, t + 3 * kSecond));
    // A track deleted takes its stamp with it.
    ASSERT_EQ(sqlite3_exec(db.handle(), ("DELETE FROM tracks WHERE id = " + std::to_string(gone)).c_str(), nullptr,
                           nullptr, nullptr),
              SQLITE_OK);

    // The library as loaded, minus a track it does not hold (its file is then always read).
    auto tracks = db.load_tracks().value().to_vector();
    std::erase_if(tracks, [](const Track& tr) { return tr.path == native("/m/not-loaded.mp3"); });
    LibraryIndex library{TrackStore(tracks)};
    // Every track of the library is looked for; only trusted stamps let a file be skipped.
    auto known = load_known_stamps(db, library).value();
    EXPECT_EQ(known.size(), 3u);
    EXPECT_TRUE(known.unchanged(native("/m/trusted.mp3"), stamp_of(1, t, 0).stamp));
    EXPECT_FALSE(known.unchanged(native("/m/trusted.mp3"), stamp_of(9, t, 0).stamp));
    EXPECT_FALSE(known.unchanged(native("/m/fresh.mp3"), stamp_of(2, t, 0).stamp));
    EXPECT_FALSE(known.unchanged(native("/m/replaced.mp3"), stamp_of(3, t, 0).stamp));
    EXPECT_TRUE(known.unchanged(native("/m/replaced.mp3"), stamp_of(4, t, 0).stamp));
    EXPECT_FALSE(known.unchanged(native("/m/not-loaded.mp3"), stamp_of(6, t, 0).stamp));
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT group_concat(track_id) FROM file_stamps WHERE track_id IN (?1, ?2)", -1, &st,
                       nullptr);
    sqlite3_bind_int64(st, 1, gone);
    sqlite3_bind_int64(st, 2, again);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), again);  // one row, the replaced track's
    sqlite3_finalize(st);

    // A stamp taken a moment after the change is trusted with a shorter delay.
    auto all = load_known_stamps(db, library, std::chrono::nanoseconds(0)).value();
    EXPECT_TRUE(all.unchanged(native("/m/fresh.mp3"), stamp_of(2, t, 0).stamp));
}

// Loaded a slice at a time (each slice's time already up), the stamps are
// the ones loaded in one go, and the database still takes writes meanwhile.
TEST(FileStamps, LoadedInSlicesTheyAreTheSame) {
    TempDir dir;
    auto db = LibraryDb::open(dir / "library.db").value();
    const int64_t t = 1'700'000'000 * kSecond;
    for (uint64_t i = 0; i < 1500; ++i)
        stored(db, ("/m/" + std::to_string(i) + ".mp3").c_str(), stamp_of(i, t, t + (i % 3 ? 3 : 1) * kSecond));
    LibraryIndex library(db.load_tracks().value());
    auto loader = KnownStampsLoader::start(db).value();
    int slices = 0;
    while (!loader.step(library, std::chrono::steady_clock::now())) {
        ++slices;
        stored(db, ("/m/meanwhile-" + std::to_string(slices) + ".mp3").c_str(), stamp_of(9000, t, t));
    }
    EXPECT_GE(slices, 4);
    KnownStamps sliced = loader.take();
    KnownStamps whole = load_known_stamps(db, library).value();
    EXPECT_EQ(sliced.size(), 1500u);  // every track, a third of them only looked for
    EXPECT_EQ(sliced.size(), whole.size());
    for (uint64_t i = 0; i < 1500; ++i) {
        const auto path = native("/m/" + std::to_string(i) + ".mp3");
        EXPECT_EQ(sliced.unchanged(path, stamp_of(i, t, 0).stamp), whole.unchanged(path, stamp_of(i, t, 0).stamp)) << i;
    }
}

TEST(FileStamps, ADatabaseBeforeStampsGetsTheTableAndStillSuitsAProgramWithoutThem) {
    TempDir dir;
    const auto file = dir / "library.db";
    // The schema a program without stamps makes, with one track.
    const char* older =
        "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"
        "CREATE TABLE IF NOT EXISTS tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,"
        " artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);"
        "CREATE TABLE IF NOT EXISTS folders (path TEXT PRIMARY KEY);"
        "CREATE TABLE IF NOT EXISTS playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS playlist_tracks ("
        " playlist_id INTEGER NOT NULL REFERENCES playlists(id) ON DELETE CASCADE,"
        " track_id INTEGER NOT NULL REFERENCES tracks(id) ON DELETE CASCADE,"
        " position INTEGER NOT NULL DEFAULT 0, UNIQUE(playlist_id, track_id));";
    const char* older_upsert =
        "INSERT INTO tracks (path, title, artist, album, duration_s) VALUES ('/m/b.mp3', 'B', 'A', 'L', 1.5)"
        " ON CONFLICT(path) DO UPDATE SET title = excluded.title, artist = excluded.artist, album = excluded.album,"
        " duration_s = excluded.duration_s";
    auto run_older = [&](const char* sql) {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file.string().c_str(), &raw), SQLITE_OK);
        char* msg = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
        sqlite3_free(msg);
        sqlite3_close(raw);
    };
    run_older(older);
    run_older("INSERT INTO tracks (path, title, artist, album) VALUES ('/m/a.mp3', 'A', 'A', 'A')");
    {
        auto db = LibraryDb::open(file).value();
        const int64_t id = db.load_tracks().value().at(0).id;
        EXPECT_TRUE(store_file_stamp(db, id, stamp_of(1, 0, 3 * kSecond)).has_value());
    }
    // The older program opens it and stores a track as it always did.
    run_older(older);
    run_older(older_upsert);
    auto db = LibraryDb::open(file).value();
    EXPECT_EQ(db.load_tracks().value().size(), 2u);
}

// A library an older version wrote, opened while another program holds the
// write lock: there is no table of stamps yet. No stamp is known (every file
// is read) and storing one fails harmlessly; once the table is made, the
// same connection stores and loads stamps.
TEST(FileStamps, WithoutTheTableYetNoneIsKnownAndOnceItIsMadeTheyWork) {
    TempDir dir;
    const auto file = dir / "library.db";
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode = WAL;"
                           "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, title TEXT NOT NULL,"
                           " artist TEXT NOT NULL, album TEXT NOT NULL, duration_s REAL NOT NULL DEFAULT 0);"
                           "CREATE TABLE folders (path TEXT PRIMARY KEY);"
                           "CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
                           "CREATE TABLE playlist_tracks (playlist_id INTEGER NOT NULL, track_id INTEGER NOT NULL,"
                           " position INTEGER NOT NULL DEFAULT 0, UNIQUE(playlist_id, track_id));"
                           "INSERT INTO tracks VALUES (1, '/m/a.mp3', 'A', 'A', 'A', 1);"
                           "BEGIN IMMEDIATE; INSERT INTO folders VALUES ('/m');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    auto db = LibraryDb::open(file).value();
    ASSERT_EQ(db.missing_additions().size(), 8u);
    LibraryIndex library(db.load_tracks().value());
    const ScanStamp s = stamp_of(1, 0, 3 * kSecond);
    EXPECT_FALSE(store_file_stamp(db, 1, s));
    auto known = load_known_stamps(db, library);
    EXPECT_TRUE(!known || known->size() == 0u);

    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(LibraryDb::complete_schema(file));
    ASSERT_TRUE(store_file_stamp(db, 1, s));
    auto after = load_known_stamps(db, library).value();
    EXPECT_EQ(after.size(), 1u);
    EXPECT_TRUE(after.unchanged(native("/m/a.mp3"), s.stamp));
}
