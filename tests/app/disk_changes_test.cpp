// The library kept true to the files on disk while other programs rename,
// move, edit and delete them: while the program runs (the watcher) and
// between two runs (the start-up rescan). Real files changed with real
// renames, copies, deletions and tag edits; after each change the library's
// tracks that are there equal what a fresh scan of the same tree finds, and
// a file that moved keeps its track's id and playlist entries.
#include <gtest/gtest.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "app/app.h"
#include "platform/path_text.h"
#include "harness.h"
#include "library_files.h"
#include "support/audio_fixtures.h"
#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace tolvaren::testing;
namespace fs = std::filesystem;

namespace {

void set_title(const fs::path& file, const char* title) {
    TagLib::MPEG::File f(file.c_str());
    f.ID3v2Tag(true)->setTitle(title);
    ASSERT_TRUE(f.save());
}

// Frames until the scan and the file checks are over and what they found is stored.
void settle(App& app) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((app.scanning || app.check_rx) && std::chrono::steady_clock::now() < deadline) {
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 3; ++i) app.drain_scan();
    ASSERT_FALSE(app.scanning);
}

// A path as the scanner and the watcher spell it.
PathString native_path(fs::path p) { return p.make_preferred().native(); }

// (path, title) of every track whose file is there, sorted.
using Listing = std::set<std::pair<std::string, std::string>>;

Listing present(const App& app) {
    Listing out;
    for (size_t i = 0; i < app.tracks().size(); ++i)
        if (app.library.file_state(i) == FileState::Present)
            out.emplace(platform::path_to_bytes(PathString(app.tracks()[i].path)), std::string(app.tracks()[i].title));
    return out;
}

// What a fresh scan of `music` into a new library finds.
Listing fresh_scan(const fs::path& music) {
    TempDir other;
    App app = make_app(other.path());
    app.start_scan({music});
    settle(app);
    return present(app);
}

bool no_duplicate_paths(const App& app) {
    std::set<std::string> paths;
    for (const TrackView t : app.tracks())
        if (!paths.insert(platform::path_to_bytes(PathString(t.path))).second) return false;
    return true;
}

std::optional<int64_t> id_at(const App& app, const fs::path& path) {
    auto i = app.library.index_of_path(native_path(path));
    if (!i) return std::nullopt;
    return app.tracks()[*i].id;
}

struct Case {
    const char* what;
    // The change, made in `music` (a link loop needs `music` itself).
    std::function<void(const fs::path& music)> change;
    // Files that moved: old path → new path (relative to `music`); each
    // keeps its track's id.
    std::map<std::string, std::string> moved;
    // Files gone for good: their tracks stay, marked Missing.
    std::vector<std::string> missing;
    // A file copied in after the change that must join the library
    // (relative to `music`), or none.
    const char* copied_after = nullptr;
};

std::vector<Case> cases() {
    return {
        {"a file renamed", [](const fs::path& m) { fs::rename(m / "A/one.mp3", m / "A/one again.mp3"); },
         {{"A/one.mp3", "A/one again.mp3"}}, {}},
        {"a file moved to another folder", [](const fs::path& m) { fs::rename(m / "A/two.flac", m / "B/two.flac"); },
         {{"A/two.flac", "B/two.flac"}}, {}},
        {"a folder renamed, a file copied into it afterwards",
         [](const fs::path& m) { fs::rename(m / "keep", m / "keep2"); },
         {{"keep/four.mp3", "keep2/four.mp3"}}, {}, "keep2/later.mp3"},
        {"a file saved over by an editor (a new file renamed onto it)",
         [](const fs::path& m) {
             put("a.mp3", m / "B/.three.mp3.part");
             set_title(m / "B/.three.mp3.part", "Saved Over");
             fs::rename(m / "B/.three.mp3.part", m / "B/three.mp3");
         },
         {}, {}},
        {"a file's tags edited in place", [](const fs::path& m) { set_title(m / "A/one.mp3", "Edited"); }, {}, {}},
        {"a file deleted", [](const fs::path& m) { fs::remove(m / "B/three.mp3"); }, {}, {"B/three.mp3"}},
        {"a folder deleted and another made in its place",
         [](const fs::path& m) {
             fs::remove_all(m / "A");
             fs::create_directory(m / "A");
         },
         {}, {"A/one.mp3", "A/two.flac"}, "A/new.mp3"},
        {"a link loop added",
         [](const fs::path& m) {
             // Where links cannot be made (Windows without the right), nothing changes.
             std::error_code ec;
             fs::create_directory_symlink("..", m / "keep/up1", ec);
             fs::create_directory_symlink("..", m / "keep/up2", ec);
         },
         {}, {}, "B/after-loop.mp3"},
    };
}

// The tree every case starts from, and a library that holds it with a
// playlist of every track.
struct Library {
    TempDir dir;
    fs::path music = dir / "music";
    std::map<std::string, int64_t> ids;  // by path relative to music
    int64_t playlist = 0;

    Library() {
        put("a.mp3", music / "A/one.mp3");
        put("b.flac", music / "A/two.flac");
        put("a.mp3", music / "B/three.mp3");
        put("a.mp3", music / "keep/four.mp3");
        App app = make_app(dir.path());
        (void)app.db.add_folder(music);
        app.start_scan({music});
        settle(app);
        playlist = app.db.create_playlist("All").value();
        for (const TrackView t : app.tracks()) {
            ids[fs::relative(fs::path(t.path), music).generic_string()] = t.id;
            (void)app.db.add_to_playlist(playlist, t.id);
        }
    }
};

// One library per case, made at once: their files' stamps are trusted only
// a while after the files last changed, and the rescans must trust them.
std::vector<std::unique_ptr<Library>> libraries(size_t count) {
    std::vector<std::unique_ptr<Library>> out;
    for (size_t i = 0; i < count; ++i) out.push_back(std::make_unique<Library>());
    std::this_thread::sleep_for(kStampTrustDelay);
    return out;
}

void check(const Case& c, App& app, const Library& lib) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(present(app), fresh_scan(lib.music));
    EXPECT_TRUE(no_duplicate_paths(app));
    for (const auto& [from, to] : c.moved) {
        EXPECT_EQ(id_at(app, lib.music / to), lib.ids.at(from)) << from << " → " << to;
        EXPECT_FALSE(id_at(app, lib.music / from).has_value()) << from;
    }
    for (const std::string& gone : c.missing) {
        auto i = app.library.index_of_path(native_path(lib.music / gone));
        ASSERT_TRUE(i.has_value()) << gone << " keeps its row";
        EXPECT_EQ(app.library.file_state(*i), FileState::Missing) << gone;
    }
    // Every playlist entry is still there.
    auto entries = app.db.playlist_entries(lib.playlist).value();
    std::set<int64_t> in_playlist;
    for (const Track& t : entries) in_playlist.insert(t.id);
    for (const auto& [path, id] : lib.ids) EXPECT_TRUE(in_playlist.contains(id)) << path;
}

// Runs frames until `done` holds (or the time is up).
void frames_until(App& app, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int i = 0; i < 3; ++i) app.drain_scan();
}

}  // namespace

TEST(DiskChanges, BetweenRunsTheRescanFollowsEveryChange) {
    const auto all = cases();
    auto libs = libraries(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        Library& lib = *libs[i];
        c.change(lib.music);
        if (c.copied_after) put("a.mp3", lib.music / c.copied_after);
        App app = make_app(lib.dir.path());
        app.start_rescan({lib.music});
        settle(app);
        check(c, app, lib);
    }
}

TEST(DiskChanges, WhileRunningTheWatcherFollowsEveryChange) {
    // Wine reports changes only in the folders it has opened itself, and not
    // the way these cases wait for them; the Windows watcher is followed
    // under Wine by the real program's test (tests/e2e/wine_test.sh).
    if (under_wine()) GTEST_SKIP() << "Wine's change notification differs from Windows' here";
    const auto all = cases();
    auto libs = libraries(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        Library& lib = *libs[i];
        App app = make_app(lib.dir.path());
        app.start_rescan({lib.music});
        settle(app);
        c.change(lib.music);
        // The change is seen before anything copied afterwards arrives.
        frames_until(app, [&] { return present(app) == fresh_scan(lib.music); });
        if (c.copied_after) {
            put("a.mp3", lib.music / c.copied_after);
            frames_until(app, [&] { return id_at(app, lib.music / c.copied_after).has_value(); });
        }
        check(c, app, lib);
    }
}

// A deleted file's track is kept, dimmed, and comes back as it was when the
// file does; the play order passes over it meanwhile.
TEST(DiskChanges, AMissingFileComesBackToItsTrack) {
    Library lib;
    App app = make_app(lib.dir.path());
    app.start_rescan({lib.music});
    settle(app);
    const fs::path three = lib.music / "B/three.mp3";
    const fs::path kept = lib.dir / "three.mp3";
    fs::rename(three, kept);
    frames_until(app, [&] { return app.library.count_of(FileState::Missing) == 1; });
    const size_t index = *app.library.index_of_path(native_path(three));
    ASSERT_EQ(app.library.file_state(index), FileState::Missing);
    EXPECT_EQ(app.db.load_missing().value(), std::vector<int64_t>{lib.ids.at("B/three.mp3")});
    // Next and Previous pass over it.
    for (size_t from = 0; from < app.tracks().size(); ++from) {
        if (from == index) continue;
        app.transport.current = from;
        EXPECT_NE(app.next_index(), std::optional<size_t>(index));
        EXPECT_NE(app.previous_index(), std::optional<size_t>(index));
    }
    fs::rename(kept, three);
    frames_until(app, [&] { return app.library.count_of(FileState::Missing) == 0; });
    EXPECT_EQ(app.library.file_state(index), FileState::Present);
    EXPECT_EQ(app.tracks()[index].id, lib.ids.at("B/three.mp3"));
    EXPECT_TRUE(app.db.load_missing().value().empty());
}

// A registered folder that is not there at all (an unmounted drive) makes
// its tracks offline, not missing; nothing is lost or doubled when it is back.
TEST(DiskChanges, AFolderThatIsNotThereIsOfflineUntilItReturns) {
    Library lib;
    const fs::path away = lib.dir / "unmounted";
    fs::rename(lib.music, away);
    {
        App app = make_app(lib.dir.path());
        app.start_rescan({lib.music});
        settle(app);
        EXPECT_EQ(app.library.count_of(FileState::Offline), 4u);
        EXPECT_EQ(app.library.count_of(FileState::Missing), 0u);
        EXPECT_TRUE(app.db.load_missing().value().empty());
    }
    fs::rename(away, lib.music);
    App app = make_app(lib.dir.path());
    app.start_rescan({lib.music});
    settle(app);
    EXPECT_EQ(app.library.count_of(FileState::Offline), 0u);
    EXPECT_EQ(app.tracks().size(), 4u);
    EXPECT_EQ(present(app), fresh_scan(lib.music));
}

// What the user sees of a missing file: its row dimmed with a mark, a line
// under the track count, no playing on a double-click, and a menu item that
// removes such tracks (and their playlist entries) after one confirmation.
TEST(DiskChanges, MissingTracksShowAndCanBeRemovedAfterAConfirmation) {
    Library lib;
    fs::remove(lib.music / "B/three.mp3");
    App app = make_app(lib.dir.path());
    app.start_rescan({lib.music});
    settle(app);
    ASSERT_EQ(app.library.count_of(FileState::Missing), 1u);
    auto [commands, engine_rx] = make_channel<EngineCommand>();
    app.engine.commands = std::move(commands);

    UiHarness ui(app);
    ui.frames(2);
    EXPECT_TRUE(ui.shows("missing mark"));
    ASSERT_TRUE(ui.shows("⚠ 1 missing"));
    // The missing track is not played.
    ui.double_click("missing mark");
    ui.frames(2);
    for (auto c = engine_rx.try_recv(); c.has_value(); c = engine_rx.try_recv())
        EXPECT_FALSE(std::holds_alternative<cmd::Play>(c.value()));
    EXPECT_FALSE(app.transport.current.has_value());
    EXPECT_TRUE(ui.shows("note File not found"));

    ui.right_click("⚠ 1 missing");
    ASSERT_TRUE(ui.shows("Remove Missing Tracks (1)"));
    ui.click_last("Remove Missing Tracks (1)");
    ui.frames(2);
    ASSERT_TRUE(ui.shows("Remove"));
    EXPECT_TRUE(ui.shows("Cancel"));
    ui.click_last("Remove");
    ui.frames(2);
    EXPECT_FALSE(ui.shows("⚠ 1 missing"));
    EXPECT_FALSE(ui.shows("missing mark"));
    EXPECT_TRUE(ui.shows("3 tracks"));
    // Gone from the database and from the playlist; the others stay.
    auto rows = app.db.load_tracks().value();
    EXPECT_EQ(rows.size(), 3u);
    EXPECT_EQ(app.db.playlist_entries(lib.playlist).value().size(), 3u);
    EXPECT_FALSE(app.library.contains(native_path(lib.music / "B/three.mp3")));
    // A file copied to that path later is a new track.
    put("a.mp3", lib.music / "B/three.mp3");
    frames_until(app, [&] { return app.library.contains(native_path(lib.music / "B/three.mp3")); });
    EXPECT_NE(*id_at(app, lib.music / "B/three.mp3"), lib.ids.at("B/three.mp3"));
}

// A file deleted while nothing watched it (its track still shows as there)
// that fails to play is looked for and marked missing.
TEST(DiskChanges, AFileThatCannotBePlayedIsLookedFor) {
    Library lib;
    App app = make_app(lib.dir.path());
    app.start_scan({lib.music});
    settle(app);
    const size_t index = *app.library.index_of_path(native_path(lib.music / "A/one.mp3"));
    fs::remove(lib.music / "A/one.mp3");
    auto [events_tx, events_rx] = make_channel<EngineEvent>();
    app.engine.events = std::move(events_rx);
    app.play_track(index);
    events_tx.send(ev::Error{"cannot open", app.transport.play_serial, "file not found"});
    frames_until(app, [&] {
        app.drain_engine_events();
        return app.library.file_state(index) == FileState::Missing;
    });
    EXPECT_EQ(app.library.file_state(index), FileState::Missing);
}
