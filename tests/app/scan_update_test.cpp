// The frame update's handling of the scan and folder-picker channels, with
// real scanner threads over generated files and the picker replaced.
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "app/app.h"
#include "library_files.h"
#include "support/audio_fixtures.h"
#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

App make_app(const TempDir& dir) { return tolvaren::testing::make_app(dir.path()); }

// Runs the frame update's two steps until the scan and the picker are idle.
void run_frames_until_idle(App& app) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((app.scanning || app.dialog_rx) && std::chrono::steady_clock::now() < deadline) {
        app.drain_scan();
        app.poll_folder_dialog();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(app.scanning);
    ASSERT_FALSE(app.dialog_rx.has_value());
}

// A scan as the frame update sees it, its results sent by the test: the
// sender of the channel the App now drains.
Sender<ScanEvent> feed_scan(App& app) {
    Channel<ScanEvent> channel = make_channel<ScanEvent>();
    app.scan_rx = std::move(channel.rx);
    app.scanning = true;
    return std::move(channel.tx);
}

// Another connection holding the library's write lock, until closed.
sqlite3* lock_library(const fs::path& dir) {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open((dir / "library.db").string().c_str(), &other), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; INSERT INTO folders VALUES ('/x');", nullptr, nullptr, nullptr),
              SQLITE_OK);
    return other;
}

void unlock_library(sqlite3* other) {
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
}

std::vector<std::string> titles(const TrackStore& tracks) {
    std::vector<std::string> out;
    for (const TrackView t : tracks) out.emplace_back(t.title);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ScanUpdate, ScanStoresNewFilesAndARescanAddsOnlyNewPaths) {
    TempDir dir;
    const fs::path music = dir / "music";
    put("a.mp3", music / "a.mp3");
    put("b.flac", music / "sub" / "b.flac");
    App app = make_app(dir);

    app.start_scan({music});
    EXPECT_TRUE(app.scanning);
    run_frames_until_idle(app);
    ASSERT_EQ(app.tracks().size(), 2u);
    EXPECT_EQ(titles(app.tracks()), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(titles(app.db.load_tracks().value()), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(app.visible(), (std::vector<size_t>{0, 1}));
    for (const auto& t : app.tracks()) {
        EXPECT_NE(t.id, 0);
        EXPECT_TRUE(app.library.contains(t.path));
        EXPECT_FALSE(t.duration.is_zero());
    }

    // Re-tag a known file outside the program and add a new one.
    {
        TagLib::MPEG::File f((music / "a.mp3").c_str());
        f.ID3v2Tag()->setTitle("Changed");
        ASSERT_TRUE(f.save());
    }
    put("b.flac", music / "c.flac");
    put("a.mp3", music / "c.mp3");
    app.list.search = "alpha";
    app.refilter();
    app.start_scan({music});
    run_frames_until_idle(app);
    ASSERT_EQ(app.tracks().size(), 4u);
    // The known record takes what its file holds now, keeping its id; new
    // tracks come after the old ones.
    EXPECT_EQ(titles(app.db.load_tracks().value()), (std::vector<std::string>{"Alpha", "Beta", "Beta", "Changed"}));
    EXPECT_EQ(app.tracks()[*app.library.index_of_path((music / "a.mp3").native())].title, "Changed");
    std::vector<std::string> added{std::string(app.tracks()[2].title), std::string(app.tracks()[3].title)};
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(app.visible().size(), 1u);  // refiltered with the search in place: c.mp3's Alpha
}

TEST(ScanUpdate, MissingFolderEndsTheScanWithoutTracks) {
    TempDir dir;
    App app = make_app(dir);
    app.start_scan({dir / "does-not-exist"});
    run_frames_until_idle(app);
    EXPECT_TRUE(app.tracks().empty());
    EXPECT_FALSE(app.scan_rx.has_value());
}

TEST(ScanUpdate, DrainSkipsKnownAndRepeatedPathsAndEndsOnClose) {
    TempDir dir;
    App app = make_app(dir);
    app.db.upsert_track(Track{native("/m/known.mp3"), "Old", "A", "B", {}, 0}).value();
    app = make_app(dir);
    ASSERT_EQ(app.tracks().size(), 1u);

    Sender<ScanEvent> tx = feed_scan(app);
    tx.send(ScanEvent{Track{native("/m/known.mp3"), "New", "A", "B", {}, 0}, {}});
    tx.send(ScanEvent{Track{native("/m/x.mp3"), "X", "A", "B", Duration{3, 0}, 0}, {}});
    tx.send(ScanEvent{Track{native("/m/x.mp3"), "X again", "A", "B", {}, 0}, {}});  // two overlapping folders
    tx.send(ScanEvent{Track{native("/m/y.mp3"), "", "A", "B", {}, 0}, {}});
    app.drain_scan();
    EXPECT_TRUE(app.scanning);  // the channel is still open
    ASSERT_EQ(app.tracks().size(), 3u);
    // A known path keeps its track and id, with what was read now.
    EXPECT_EQ(app.tracks()[0].title, "New");
    EXPECT_EQ(app.tracks()[1].title, "X");
    EXPECT_EQ(app.tracks()[2].title, "");
    EXPECT_EQ(app.visible(), (std::vector<size_t>{0, 1, 2}));
    auto rows = app.db.load_tracks().value();
    ASSERT_EQ(rows.size(), 3u);
    for (const auto& r : rows) EXPECT_NE(r.title, "Old");

    { auto closing = std::move(tx); }
    app.drain_scan();
    EXPECT_FALSE(app.scanning);
    EXPECT_FALSE(app.scan_rx.has_value());
}

// Another program holding the database's write lock: the frame update never
// waits for it, and keeps every received track until the lock is gone.
TEST(ScanUpdate, ALockedDatabaseNeitherFreezesTheFrameNorLosesTracks) {
    TempDir dir;
    App app = make_app(dir);
    sqlite3* other = lock_library(dir.path());

    Sender<ScanEvent> tx = feed_scan(app);
    for (int i = 0; i < 300; ++i)
        tx.send(ScanEvent{Track{native(std::string("/m/").append(std::to_string(i))), "T", "A", "B", {}, 0}, {}});
    { auto closing = std::move(tx); }
    using Clock = std::chrono::steady_clock;
    auto slowest = Clock::duration::zero();
    for (int frame = 0; frame < 10; ++frame) {
        const auto start = Clock::now();
        app.drain_scan();
        slowest = std::max(slowest, Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LT(slowest, std::chrono::milliseconds(100));  // a frame's worth, not the 5-s busy timeout
    EXPECT_TRUE(app.tracks().empty());
    EXPECT_TRUE(app.scanning);  // still busy storing what the scan found

    unlock_library(other);
    for (int frame = 0; frame < 100 && app.scanning; ++frame) {
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(app.scanning);
    EXPECT_EQ(app.tracks().size(), 300u);
    EXPECT_EQ(app.db.load_tracks().value().size(), 300u);
}

// Between frames results are taken as they come but stored in batches, not
// a transaction (a write to disk) each; the end of the scan stores the
// rest at once. With nothing new, and while a locked database is waited
// for, there is no work: the frame loop then sleeps instead of spinning.
TEST(ScanUpdate, BetweenFramesResultsAreStoredInBatches) {
    TempDir dir;
    App app = make_app(dir);
    Sender<ScanEvent> tx = feed_scan(app);
    auto track = [](int i) { return ScanEvent{Track{native("/m/" + std::to_string(i)), "T", "A", "B", {}, 0}, {}}; };
    EXPECT_FALSE(app.work_between_frames());  // nothing sent yet
    int sent = 0;
    for (; sent < 5; ++sent) {
        tx.send(track(sent));
        EXPECT_TRUE(app.work_between_frames());
    }
    EXPECT_FALSE(app.work_between_frames());
    // The first result after a quiet spell is stored at once; those right
    // behind it wait for more.
    EXPECT_EQ(app.db.load_tracks().value().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_TRUE(app.work_between_frames());  // the batch has waited long enough
    EXPECT_EQ(app.db.load_tracks().value().size(), 5u);
    for (; sent < 700; ++sent) tx.send(track(sent));
    EXPECT_TRUE(app.work_between_frames());
    EXPECT_GT(app.tracks().size(), 5u);  // a full batch is stored without waiting
    tx.send(track(sent++));
    { auto closing = std::move(tx); }
    // Once the scan has ended, each slice stores what it can, batch or not.
    for (int i = 0; i < 50 && app.scanning; ++i) EXPECT_TRUE(app.work_between_frames());
    EXPECT_FALSE(app.scanning);
    EXPECT_EQ(app.db.load_tracks().value().size(), 701u);
    EXPECT_FALSE(app.work_between_frames());

    // A locked database: one try, then no work until the next one is due.
    sqlite3* other = lock_library(dir.path());
    app.db.set_busy_timeout(1);
    Sender<ScanEvent> tx2 = feed_scan(app);
    tx2.send(track(sent++));
    { auto closing = std::move(tx2); }
    EXPECT_TRUE(app.work_between_frames());  // took the result, tried to store it
    EXPECT_FALSE(app.work_between_frames());
    EXPECT_FALSE(app.work_between_frames());
    unlock_library(other);
}

// A library file that cannot be written: the tracks wait in memory (the
// scan still ends), and the program says so once.
TEST(ScanUpdate, AReadOnlyDatabaseIsReportedOnce) {
    TempDir dir;
    App app = make_app(dir);
    ASSERT_EQ(sqlite3_exec(app.db.handle(), "PRAGMA query_only = 1", nullptr, nullptr, nullptr), SQLITE_OK);
    Sender<ScanEvent> tx = feed_scan(app);
    ::testing::internal::CaptureStderr();
    for (int round = 0; round < 3; ++round) {
        tx.send(ScanEvent{Track{native(std::string("/m/").append(std::to_string(round))), "T", "A", "B", {}, 0}, {}});
        app.drain_scan();
    }
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("read-only"), std::string::npos) << err;
    EXPECT_EQ(err.find("read-only"), err.rfind("read-only"));  // once
    EXPECT_TRUE(app.tracks().empty());
    { auto closing = std::move(tx); }
    app.drain_scan();
    EXPECT_FALSE(app.scanning);
}

TEST(ScanUpdate, NewScanAbandonsTheEarlierOne) {
    TempDir dir;
    App app = make_app(dir);
    Sender<ScanEvent> old_tx = feed_scan(app);
    app.start_scan({dir / "empty"});
    EXPECT_FALSE(old_tx.send(ScanEvent{Track{native("/m/late.mp3"), "Late", "", "", {}, 0}, {}}));
    run_frames_until_idle(app);
    EXPECT_TRUE(app.tracks().empty());
}

TEST(FolderDialog, PickedFolderIsRegisteredAndScanned) {
    TempDir dir;
    put("a.mp3", dir / "picked" / "a.mp3");
    App app = make_app(dir);
    app.db.add_folder(dir / "picked").value();  // already registered: stays once, is rescanned
    app.folder_picker = [&] { return std::optional<fs::path>(dir / "picked"); };
    app.start_folder_dialog();
    EXPECT_TRUE(app.dialog_rx.has_value());
    run_frames_until_idle(app);
    EXPECT_EQ(app.db.load_folders().value(), (std::vector<fs::path>{dir / "picked"}));
    ASSERT_EQ(app.tracks().size(), 1u);
    EXPECT_EQ(app.tracks()[0].title, "Alpha");
}

TEST(FolderDialog, CancelAndClosedChannelChangeNothing) {
    TempDir dir;
    App app = make_app(dir);
    app.folder_picker = [] { return std::optional<fs::path>(); };
    app.start_folder_dialog();
    run_frames_until_idle(app);
    {
        auto [tx, rx] = make_channel<std::optional<fs::path>>();
        app.dialog_rx = std::move(rx);
    }  // the sender is gone without a message
    app.poll_folder_dialog();
    EXPECT_FALSE(app.dialog_rx.has_value());
    EXPECT_FALSE(app.scanning);
    EXPECT_TRUE(app.db.load_folders().value().empty());
    EXPECT_TRUE(app.tracks().empty());
}

TEST(FolderDialog, OnlyTheLastOpenedPickerCounts) {
    TempDir dir;
    put("a.mp3", dir / "second" / "a.mp3");
    put("b.flac", dir / "first" / "b.flac");
    App app = make_app(dir);
    auto [gate_tx, gate_rx] = make_channel<int>();
    auto gate = std::make_shared<Receiver<int>>(std::move(gate_rx));
    app.folder_picker = [gate, &dir] {
        gate->recv();  // the first dialog stays open until the test closes it
        return std::optional<fs::path>(dir / "first");
    };
    app.start_folder_dialog();
    app.folder_picker = [&] { return std::optional<fs::path>(dir / "second"); };
    app.start_folder_dialog();
    run_frames_until_idle(app);
    gate_tx.send(1);
    for (int i = 0; i < 50; ++i) {
        app.drain_scan();
        app.poll_folder_dialog();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(app.db.load_folders().value(), (std::vector<fs::path>{dir / "second"}));
    EXPECT_EQ(titles(app.tracks()), (std::vector<std::string>{"Alpha"}));
}

namespace {

struct Row {
    int64_t id;
    std::string path, title, artist, album;
    double duration;
    friend bool operator==(const Row&, const Row&) = default;
};

std::vector<Row> rows_of(LibraryDb& db) {
    std::vector<Row> rows;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT id, path, title, artist, album, duration_s FROM tracks ORDER BY id", -1,
                       &st, nullptr);
    auto text = [&](int col) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, col))); };
    while (sqlite3_step(st) == SQLITE_ROW)
        rows.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(3), text(4), sqlite3_column_double(st, 5)});
    sqlite3_finalize(st);
    return rows;
}

}  // namespace

// A large library's start-up rescan: the scan waits for the stamps, loaded
// between frames, showing "Scanning…" meanwhile; a folder dropped in that
// time joins it; and it ends as a rescan started at once does.
TEST(ScanUpdate, ALargeLibrarysRescanStartsOnceItsStampsAreIn) {
    TempDir dir;
    const fs::path music = dir / "music";
    for (int i = 0; i < 6; ++i) put(i % 2 ? "a.mp3" : "b.flac", music / ("t" + std::to_string(i) + (i % 2 ? ".mp3" : ".flac")));
    {
        App first = make_app(dir);
        first.start_scan({music});
        run_frames_until_idle(first);
        ASSERT_EQ(first.tracks().size(), 6u);
    }
    put("a.mp3", music / "new.mp3");
    put("b.flac", dir / "dropped" / "d.flac");
    for (const char* copy : {"later", "at-once"}) {
        fs::create_directories(dir / copy);
        fs::copy_file(dir / "library.db", dir / copy / "library.db");
    }
    App later = make_app(dir / "later");
    App at_once = make_app(dir / "at-once");
    later.start_rescan({music}, 0);  // every library counts as large
    at_once.start_rescan({music});
    EXPECT_TRUE(later.scanning);
    EXPECT_FALSE(later.scan_rx.has_value());  // no scanner yet
    later.start_scan({dir / "dropped"});
    EXPECT_FALSE(later.scan_rx.has_value());
    EXPECT_TRUE(later.work_between_frames());  // the stamps; then the scanner starts
    EXPECT_TRUE(later.scan_rx.has_value());
    run_frames_until_idle(later);
    run_frames_until_idle(at_once);
    at_once.start_scan({dir / "dropped"});
    run_frames_until_idle(at_once);
    EXPECT_EQ(titles(later.tracks()), titles(at_once.tracks()));
    EXPECT_EQ(later.tracks().size(), 8u);  // 6 known + new.mp3 + the dropped d.flac
}

TEST(ScanUpdate, ARescanWithStampsEndsAsAFullRescanDoes) {
    TempDir dir;
    const fs::path music = dir / "music";
    for (const char* name : {"same.mp3", "tags.mp3", "old-name.mp3", "was-file.mp3", "d/linked.mp3"})
        put("a.mp3", music / name);
    {
        App first = make_app(dir);
        first.start_scan({music});
        run_frames_until_idle(first);
        ASSERT_EQ(first.tracks().size(), 5u);
    }
    // Changes of every kind between two starts.
    {
        TagLib::MPEG::File f((music / "tags.mp3").c_str());
        f.ID3v2Tag()->setTitle("Edited");
        ASSERT_TRUE(f.save());
    }
    put("b.flac", music / "new.flac");
    fs::rename(music / "old-name.mp3", music / "new-name.mp3");
    fs::remove(music / "was-file.mp3");
    put("b.flac", music / "was-file.mp3" / "inside.flac");
    put("a.mp3", dir / "elsewhere" / "linked.mp3");  // another file under a known path
    put("a.mp3", dir / "elsewhere" / "other.mp3");
    fs::remove_all(music / "d");
    std::error_code ec;
    fs::create_directory_symlink(dir / "elsewhere", music / "d", ec);
    if (ec) put("a.mp3", music / "d" / "other.mp3");

    // The same database twice: one start rescans with stamps, one reads every file.
    for (const char* copy : {"stamped", "full"}) {
        fs::create_directories(dir / copy);
        fs::copy_file(dir / "library.db", dir / copy / "library.db");
    }
    App stamped = make_app(dir / "stamped");
    App full = make_app(dir / "full");
    // Files this young are trusted here: the test has no 2 s to wait.
    auto known = load_known_stamps(stamped.db, stamped.library, std::chrono::nanoseconds(0)).value();
    EXPECT_EQ(known.size(), 5u);
    stamped.start_scan({music}, std::move(known));
    full.start_scan({music});
    run_frames_until_idle(stamped);
    run_frames_until_idle(full);

    EXPECT_EQ(stamped.tracks().to_vector(), full.tracks().to_vector());
    EXPECT_EQ(stamped.visible(), full.visible());
    EXPECT_EQ(rows_of(stamped.db), rows_of(full.db));
    // 5 known (old-name.mp3 now under its new name, was-file.mp3 missing)
    // + new.flac, inside.flac, d/other.mp3.
    EXPECT_EQ(stamped.tracks().size(), 8u);
    // The edited file keeps its row and shows what it holds now, as in a full rescan.
    EXPECT_EQ(std::count_if(stamped.tracks().begin(), stamped.tracks().end(),
                            [](const TrackView& t) { return t.title == "Edited"; }),
              1);

    // Every file read has its stamp now: the next rescan reads nothing.
    auto after = load_known_stamps(stamped.db, stamped.library, std::chrono::nanoseconds(0)).value();
    auto [tx, rx] = make_channel<ScanEvent>();
    scan_folders({music}, std::move(tx), std::move(after));
    size_t read_again = 0;
    for (auto m = rx.try_recv(); m.has_value(); m = rx.try_recv())
        if (m.value().kind == ScanEvent::Kind::Read) ++read_again;
    EXPECT_EQ(read_again, 0u);
}

namespace {

// A file system whose writes fail with `write_error` (SQLite's code) while it
// is not SQLITE_OK: the failure a full or failing disk gives, at the commit
// (when the write-ahead log is written), where a page limit fails a
// statement. Registered as the VFS "failing-disk"; everything else is the
// system's own.
std::atomic<int> write_error{SQLITE_OK};

struct FailingFile {
    sqlite3_file base;  // its methods: the ones below
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FailingFile* failing(sqlite3_file* f) { return reinterpret_cast<FailingFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return failing(f)->real(); }

sqlite3_vfs* system_vfs() {
    static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs;
}

const sqlite3_io_methods* failing_methods() {
    static const sqlite3_io_methods methods = [] {
        sqlite3_io_methods m{};
        m.iVersion = 3;
        m.xClose = [](sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); };
        m.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
            return real_of(f)->pMethods->xRead(real_of(f), p, n, at);
        };
        m.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
            if (const int e = write_error.load(); e != SQLITE_OK) return e;
            return real_of(f)->pMethods->xWrite(real_of(f), p, n, at);
        };
        m.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return real_of(f)->pMethods->xTruncate(real_of(f), n); };
        m.xSync = [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); };
        m.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return real_of(f)->pMethods->xFileSize(real_of(f), n); };
        m.xLock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); };
        m.xUnlock = [](sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); };
        m.xCheckReservedLock = [](sqlite3_file* f, int* r) {
            return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r);
        };
        m.xFileControl = [](sqlite3_file* f, int op, void* a) {
            return real_of(f)->pMethods->xFileControl(real_of(f), op, a);
        };
        m.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
        m.xDeviceCharacteristics = [](sqlite3_file* f) {
            return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
        };
        m.xShmMap = [](sqlite3_file* f, int i, int size, int extend, void volatile** p) {
            return real_of(f)->pMethods->xShmMap(real_of(f), i, size, extend, p);
        };
        m.xShmLock = [](sqlite3_file* f, int at, int n, int flags) {
            return real_of(f)->pMethods->xShmLock(real_of(f), at, n, flags);
        };
        m.xShmBarrier = [](sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); };
        m.xShmUnmap = [](sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); };
        m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
            return real_of(f)->pMethods->xFetch(real_of(f), at, n, p);
        };
        m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
            return real_of(f)->pMethods->xUnfetch(real_of(f), at, p);
        };
        return m;
    }();
    return &methods;
}

void register_failing_disk() {
    static sqlite3_vfs vfs = [] {
        sqlite3_vfs v = *system_vfs();
        v.zName = "failing-disk";
        v.pNext = nullptr;
        v.szOsFile = static_cast<int>(sizeof(FailingFile)) + system_vfs()->szOsFile;
        v.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
            FailingFile* file = failing(f);
            file->base.pMethods = nullptr;
            const int rc = system_vfs()->xOpen(system_vfs(), name, file->real(), flags, out);
            if (file->real()->pMethods != nullptr) file->base.pMethods = failing_methods();
            return rc;
        };
        return v;
    }();
    static const int registered = sqlite3_vfs_register(&vfs, 0);
    ASSERT_EQ(registered, SQLITE_OK);
}

size_t rows_in(LibraryDb& db) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db.handle(), "SELECT count(*) FROM tracks", -1, &st, nullptr);
    const size_t n = sqlite3_step(st) == SQLITE_ROW ? static_cast<size_t>(sqlite3_column_int64(st, 0)) : 0;
    sqlite3_finalize(st);
    return n;
}

void exec(LibraryDb& db, const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// The import's part of frames, every few milliseconds until `until` says done
// or `deadline` passes.
template <class Until>
void store_frames(ScanImport& import, LibraryDb& db, LibraryIndex& library, std::chrono::steady_clock::time_point deadline,
                  Until until) {
    while (!until() && std::chrono::steady_clock::now() < deadline) {
        import.start_frame();
        (void)import.store(db, library, std::chrono::steady_clock::now() + std::chrono::milliseconds(8));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// A scan whose rows cannot be stored (a full disk, failing at a statement or
// at the commit; a failing disk; a read-only database): nothing is lost.
// The tracks wait in memory, the note for the sidebar says why and how many,
// standard error once (though it is tried again meanwhile), and once the
// database takes writes again they are stored without a restart.
TEST(ScanImport, TracksThatCannotBeStoredWaitAreNotedAndAreStoredOnceTheyCanBe) {
    register_failing_disk();
    struct Case {
        const char* way;
        bool on_failing_disk;
        std::function<void(LibraryDb&)> fail, recover;
        const char* note;
        const char* said;
    };
    const Case cases[] = {
        {"a page limit", false, [](LibraryDb& db) { exec(db, "PRAGMA max_page_count = 1"); },  // as many as it has
         [](LibraryDb& db) { exec(db, "PRAGMA max_page_count = 1000000"); }, "Library disk full", "'s disk is full"},
        {"a full disk at commit", true, [](LibraryDb&) { write_error = SQLITE_FULL; },
         [](LibraryDb&) { write_error = SQLITE_OK; }, "Library disk full", "'s disk is full"},
        {"a failing disk", true, [](LibraryDb&) { write_error = SQLITE_IOERR_WRITE; },
         [](LibraryDb&) { write_error = SQLITE_OK; }, "Library disk error", "'s disk or file fails"},
        {"a read-only database", false, [](LibraryDb& db) { exec(db, "PRAGMA query_only = 1"); },
         [](LibraryDb& db) { exec(db, "PRAGMA query_only = 0"); }, "Library is read-only", " is read-only"},
    };
    constexpr size_t kSent = 1200;
    using Clock = std::chrono::steady_clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        TempDir dir;
        const fs::path file = dir / "library.db";
        LibraryDb db = std::move(
            LibraryDb::open(c.on_failing_disk ? fs::path("file:" + file.string() + "?vfs=failing-disk") : file).value());
        LibraryIndex library;
        ScanImport import;
        c.fail(db);
        ::testing::internal::CaptureStderr();
        for (size_t i = 0; i < kSent; ++i)
            import.take(ScanEvent{Track{native("/m/" + std::to_string(i) + ".mp3"), "T", "A", "B", {}, 0}, {},
                                  ScanEvent::Kind::Read, {}},
                        library);
        // Long enough for a second try after the first; both fail.
        store_frames(import, db, library, Clock::now() + std::chrono::milliseconds(2500), [] { return false; });
        EXPECT_TRUE(import.held());
        EXPECT_FALSE(import.tracks_waiting());  // the scan can end meanwhile
        const size_t waiting = kSent - library.size();
        EXPECT_GE(waiting, 1000u);  // what fitted in the pages there were, at most
        std::string count = std::to_string(waiting);
        count.insert(1, ",");
        EXPECT_EQ(import.note(), std::string(c.note) + ": " + count + " tracks not stored");
        EXPECT_EQ(rows_in(db), library.size());

        c.recover(db);
        store_frames(import, db, library, Clock::now() + std::chrono::seconds(20),
                     [&] { return library.size() == kSent; });
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(library.size(), kSent);
        EXPECT_EQ(rows_in(db), kSent);
        EXPECT_FALSE(import.held());
        EXPECT_EQ(import.note(), "");
        // Two lines: why, once, and that it has passed.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
        EXPECT_EQ(said.find(std::string("[library] the library database") + c.said), 0u) << said;
        EXPECT_NE(said.find("\n[library] the library database takes new tracks again\n"), std::string::npos) << said;
    }
}

// A library an older version wrote, opened while another program holds its
// write lock: the program starts, its scan reads every file (no stamps yet)
// and stores them once the lock goes, and the tables and the index the
// older version lacked are made in the background.
TEST(ScanUpdate, AnOlderLibraryLockedAtStartOpensScansAndIsCompletedOnceTheLockGoes) {
    TempDir dir;
    const fs::path music = dir / "music";
    put("a.mp3", music / "a.mp3");
    put("b.flac", music / "b.flac");
    {
        sqlite3* older = nullptr;
        ASSERT_EQ(sqlite3_open((dir / "library.db").string().c_str(), &older), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(older,
                               "PRAGMA journal_mode = WAL;"
                               "CREATE TABLE tracks (id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE,"
                               " title TEXT NOT NULL, artist TEXT NOT NULL, album TEXT NOT NULL,"
                               " duration_s REAL NOT NULL DEFAULT 0);"
                               "CREATE TABLE folders (path TEXT PRIMARY KEY);"
                               "CREATE TABLE playlists (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL);"
                               "CREATE TABLE playlist_tracks (playlist_id INTEGER NOT NULL, track_id INTEGER NOT NULL,"
                               " position INTEGER NOT NULL DEFAULT 0, UNIQUE(playlist_id, track_id));",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(older);
    }
    sqlite3* other = lock_library(dir.path());
    ::testing::internal::CaptureStderr();
    App app = make_app(dir);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("settings, file_stamps, tag_history, retag_files, tracks_in_list_order, missing_tracks, file_stamps_by_file"), std::string::npos) << said;
    app.start_rescan({music});
    for (int frame = 0; frame < 20; ++frame) {
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(app.tracks().empty());
    EXPECT_TRUE(app.scanning);

    unlock_library(other);
    run_frames_until_idle(app);
    EXPECT_EQ(titles(app.tracks()), (std::vector<std::string>{"Alpha", "Beta"}));
    EXPECT_EQ(titles(app.db.load_tracks().value()), (std::vector<std::string>{"Alpha", "Beta"}));
    auto additions = [&] {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(app.db.handle(),
                           "SELECT count(*) FROM sqlite_master WHERE name IN"
                           " ('settings', 'file_stamps', 'tag_history', 'tag_history_path', 'tracks_in_list_order')",
                           -1, &st, nullptr);
        const int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (additions() != 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(additions(), 5);
    EXPECT_TRUE(app.db.set_setting("loudness", "track"));
}
