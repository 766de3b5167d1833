// The sidebar and the user actions it leads to, through the headless harness
// and App::update: each request runs once in the next frame, the editors
// commit trimmed names, the database and the screen agree.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <thread>

#include "ui/harness.h"
#include "ui/sidebar.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

// Opens an inline editor by clicking `label`; the field takes the keyboard
// in the frame after it first shows.
void open_editor(UiHarness& ui, std::string_view label) {
    ui.click(label);
    ui.frame();
}

std::vector<std::string> shown_names(const Library& lib) {
    std::vector<std::string> names;
    for (const Playlist& p : lib.app.playlists) names.push_back(p.name);
    return names;
}

}  // namespace

TEST(Sidebar, NewPlaylistEditorCommitsTrimmedNamesOnce) {
    Library lib({{"Song", "A", "B"}}, {"Zed"});
    UiHarness ui(lib.app);
    ui.frame();
    struct Case {
        const char* typed;
        ImGuiKey key;  // Enter commits, Escape discards
        const char* stored;  // nullptr: nothing created
    };
    const Case cases[] = {
        {"", ImGuiKey_Enter, nullptr},
        {" \t\u3000 ", ImGuiKey_Enter, nullptr},  // blank by Unicode's definition
        {"  Road trip  ", ImGuiKey_Escape, nullptr},
        {"  Road trip  ", ImGuiKey_Enter, "Road trip"},
        {"Ünïcode 🎸 שלום عربي", ImGuiKey_Enter, "Ünïcode 🎸 שלום عربي"},
    };
    std::vector<std::string> want = {"Zed"};
    for (const Case& c : cases) {
        open_editor(ui, "+ New Playlist");
        ASSERT_TRUE(lib.app.editor.creating_playlist);
        ASSERT_TRUE(ui.shows("Playlist name"));
        ui.type(c.typed);
        ui.key(c.key);
        EXPECT_FALSE(lib.app.editor.creating_playlist) << c.typed;
        EXPECT_TRUE(lib.app.editor.new_playlist_name.empty());
        ui.frames(2);
        if (c.stored) want.push_back(c.stored);  // appended at the end, not sorted
        EXPECT_EQ(shown_names(lib), want) << c.typed;
        EXPECT_FALSE(lib.app.requests.pending_create_playlist);
    }
    // Each created once; the database holds what the screen shows (sorted when loaded).
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Road trip", "Zed", "Ünïcode 🎸 שלום عربي"}));
    EXPECT_TRUE(ui.shows("Ünïcode 🎸 שלום عربي"));

    // "✓" commits like Enter, "✕" discards like Escape.
    open_editor(ui, "+ New Playlist");
    ui.type("Tick");
    ui.click("✓");
    open_editor(ui, "+ New Playlist");
    ui.type("Cross");
    ui.click("✕");
    ui.frames(2);
    EXPECT_EQ(shown_names(lib).back(), "Tick");
    EXPECT_EQ(lib.stored_playlist_names().size(), 4u);
}

TEST(Sidebar, RenameAndDeleteThroughTheContextMenu) {
    Library lib({{"Song", "A", "B"}}, {"Mix", "Other"});
    UiHarness ui(lib.app);
    ui.frame();
    ui.click("Mix");
    EXPECT_EQ(lib.app.view, View::Playlist);
    EXPECT_EQ(lib.app.selected_playlist, lib.playlist_id("Mix"));

    // Rename: the field starts with the current name; the new one is stored trimmed.
    ui.right_click("Mix");
    open_editor(ui, "✏  Rename");
    EXPECT_EQ(lib.app.editor.rename_text, "Mix");
    EXPECT_EQ(lib.app.editor.renaming_playlist, lib.playlist_id("Mix"));
    EXPECT_TRUE(ui.shows("Playlist name"));  // the row is the field now
    for (int i = 0; i < 3; ++i) ui.key(ImGuiKey_Backspace);
    ui.type("  Evening  ");
    ui.key(ImGuiKey_Enter);
    ui.frames(2);
    EXPECT_TRUE(ui.shows("Evening"));
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Evening", "Other"}));

    // Renaming to another playlist's name is allowed.
    ui.right_click("Other");
    open_editor(ui, "✏  Rename");
    for (int i = 0; i < 5; ++i) ui.key(ImGuiKey_Backspace);
    ui.type("Evening");
    ui.key(ImGuiKey_Enter);
    ui.frames(2);
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Evening", "Evening"}));

    // Deleting another playlist leaves the view; deleting the shown one returns to the library.
    const int64_t shown = *lib.app.selected_playlist;
    const int64_t other = lib.app.playlists.back().id;
    lib.app.requests.pending_delete_playlist = other;
    ui.frame();
    EXPECT_EQ(lib.app.view, View::Playlist);
    EXPECT_EQ(lib.app.selected_playlist, shown);
    EXPECT_EQ(lib.app.playlists.size(), 1u);
    ui.right_click("Evening");
    ui.click("🗑  Delete");
    ui.frames(2);
    EXPECT_EQ(lib.app.view, View::Library);
    EXPECT_FALSE(lib.app.selected_playlist);
    EXPECT_TRUE(lib.app.playlists.empty());
    EXPECT_TRUE(lib.stored_playlist_names().empty());
}

TEST(Sidebar, NavItemsAndLibraryControls) {
    Library lib({{"Song", "A", "B"}, {"Other", "A", "B"}}, {"Mix"});
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(ui.shows("2 tracks"));
    EXPECT_FALSE(ui.shows("Scanning…"));
    ui.click("Mix");
    ui.click("Queue");
    EXPECT_EQ(lib.app.view, View::Queue);
    EXPECT_EQ(lib.app.selected_playlist, lib.playlist_id("Mix"));  // kept
    ui.click("Library");
    EXPECT_EQ(lib.app.view, View::Library);

    // "+ Add Folder" asks once; the next frame opens the picker (here a stand-in).
    int picks = 0;
    lib.app.folder_picker = [&picks]() -> std::optional<std::filesystem::path> {
        ++picks;
        return std::nullopt;
    };
    ui.click("+ Add Folder");
    EXPECT_FALSE(lib.app.requests.add_folder_requested);
    ASSERT_TRUE(lib.app.dialog_rx.has_value());  // the picker runs on its own thread
    for (int i = 0; i < 200 && lib.app.dialog_rx; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ui.frame();
    }
    EXPECT_EQ(picks, 1);

    // While a re-tag runs the control is dimmed and does nothing.
    lib.app.tagging = true;
    lib.app.tag_status = "a-very-long-file-name.mp3 → tagged";
    ui.frame();
    EXPECT_TRUE(ui.shows(tag_status_line(lib.app.tag_status)));
    ui.click("↻ Re-tag Library");
    EXPECT_FALSE(lib.app.requests.retag_requested);
    lib.app.scanning = true;
    ui.frame();
    EXPECT_TRUE(ui.shows("Scanning…"));
}

TEST(Sidebar, StatusLineIsCutAtTwentyBytesOnACharacterBoundary) {
    struct Case {
        std::string status;
        std::string shown;
    };
    const Case cases[] = {
        {"", "Tagging…"},
        {std::string(22, 'a'), std::string(22, 'a')},
        {std::string(23, 'a'), std::string(20, 'a') + "…"},
        {std::string(19, 'a') + "é" + "bbb", std::string(19, 'a') + "…"},  // é spans bytes 19-20
        {std::string(18, 'a') + "→" + "bbb", std::string(18, 'a') + "…"},  // → spans bytes 18-20
        {std::string(20, 'a') + "→", std::string(20, 'a') + "…"},          // 23 bytes, cut falls before →
    };
    for (const Case& c : cases) EXPECT_EQ(tag_status_line(c.status), c.shown) << c.status;
}

TEST(Actions, PlaylistActionsReachTheDatabaseAndTheScreen) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}, {"Gamma", "c", "z"}, {"Delta", "d", "w"}}, {"Mix"});
    UiHarness ui(lib.app);
    ui.frame();
    const int64_t mix = lib.playlist_id("Mix");
    auto entries = [&] {
        std::vector<std::string> titles;
        const std::vector<Track> stored = lib.app.db.playlist_entries(mix).value();
        for (const Track& t : stored) titles.push_back(t.title);
        return titles;
    };
    auto add = [&](const char* title) {
        ui.right_click(title);
        ui.move("Add to Playlist  ▸");
        ui.frames(2);
        ui.click_last("Mix");  // the menu's item, not the sidebar's row
    };
    add("Alpha");
    add("Beta");
    add("Alpha");  // already there: stays once, where it was
    add("Gamma");
    add("Delta");
    EXPECT_EQ(entries(), (std::vector<std::string>{"Alpha", "Beta", "Gamma", "Delta"}));

    lib.app.view = View::Playlist;
    lib.app.selected_playlist = mix;
    ui.frames(2);
    EXPECT_TRUE(ui.shows("4 tracks"));
    ui.right_click("Beta");
    ui.click("Remove from Playlist");
    EXPECT_EQ(entries(), (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));
    EXPECT_TRUE(ui.shows("3 tracks") && !ui.shows("Beta"));

    // A drag onto its own place changes nothing; a real move is stored and shown.
    auto row = [&](const char* title) { return ui.centre(title); };
    ui.drag_to(row("Alpha"), ImVec2(row("Alpha").x, row("Alpha").y + 5));
    ui.release();
    EXPECT_EQ(entries(), (std::vector<std::string>{"Alpha", "Gamma", "Delta"}));
    ui.drag_to(row("Alpha"), ImVec2(row("Alpha").x, row("Delta").y + 30));
    ui.release();
    ui.frame();
    EXPECT_EQ(entries(), (std::vector<std::string>{"Gamma", "Delta", "Alpha"}));
    EXPECT_LT(ui.centre("Gamma").y, ui.centre("Delta").y);
    EXPECT_LT(ui.centre("Delta").y, ui.centre("Alpha").y);

    // A playlist deleted behind the program's back: the actions do nothing harmful.
    ASSERT_TRUE(lib.app.db.delete_playlist(mix).value());
    ui.right_click("Gamma");
    ui.click("Remove from Playlist");
    ui.frames(2);
    EXPECT_TRUE(ui.shows("0 tracks"));
}

TEST(Actions, DoubleClickPlaysThatFileAndSwitchesAtOnce) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}});
    UiHarness ui(lib.app);
    ui.frame();
    ui.double_click("Beta");
    ui.double_click("Alpha");  // while Beta plays
    std::vector<PathString> played;
    for (const EngineCommand& c : lib.commands())
        if (auto* p = std::get_if<cmd::Play>(&c)) played.push_back(p->path.native());
    EXPECT_EQ(played, (std::vector<PathString>{PathString(lib.app.tracks()[lib.index_of("Beta")].path),
                                                PathString(lib.app.tracks()[lib.index_of("Alpha")].path)}));
    EXPECT_EQ(lib.app.transport.current, lib.index_of("Alpha"));
    EXPECT_EQ(lib.app.transport.playing, PlayState::Playing);
}

TEST(Sidebar, TrackCountLineOnlyWithTracks) {
    struct Case {
        std::vector<tolvaren::testing::TrackRow> rows;
        const char* line;  // nullptr: no count line at all
    };
    const Case cases[] = {
        {{}, nullptr},
        {{{"Song", "A", "B"}}, "1 tracks"},
        {{{"Song", "A", "B"}, {"Other", "A", "B"}, {"Third", "C", "D"}}, "3 tracks"},
    };
    for (const Case& c : cases) {
        Library lib(c.rows);
        UiHarness ui(lib.app);
        ui.frames(2);
        std::vector<std::string> counts;
        for (const ProbeItem& item : ui.items())
            if (item.label.ends_with(" tracks")) counts.push_back(item.label);
        EXPECT_EQ(counts, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{}) << c.rows.size();
        EXPECT_TRUE(ui.shows("+ Add Folder"));
    }
}

TEST(Actions, PlaylistCreateAndRenameWhenTheDatabaseRefusesWrites) {
    Library lib({{"Song", "A", "B"}}, {"Mix"});
    UiHarness ui(lib.app);
    ui.frame();
    const int64_t mix = lib.playlist_id("Mix");
    ASSERT_EQ(sqlite3_exec(lib.app.db.handle(), "PRAGMA query_only = ON", nullptr, nullptr, nullptr), SQLITE_OK);

    // A playlist the database did not take never shows.
    lib.app.requests.pending_create_playlist = "Road trip";
    ui.frames(2);
    EXPECT_EQ(shown_names(lib), std::vector<std::string>{"Mix"});
    EXPECT_FALSE(ui.shows("Road trip"));
    EXPECT_FALSE(lib.app.requests.pending_create_playlist);

    // A rename shows at once even when it was not stored; the database keeps
    // the old name, which the next start shows.
    lib.app.requests.pending_rename = std::pair<int64_t, std::string>{mix, "Evening"};
    ui.frames(2);
    EXPECT_EQ(shown_names(lib), std::vector<std::string>{"Evening"});
    EXPECT_TRUE(ui.shows("Evening"));
    EXPECT_FALSE(lib.app.requests.pending_rename);

    ASSERT_EQ(sqlite3_exec(lib.app.db.handle(), "PRAGMA query_only = OFF", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(lib.stored_playlist_names(), std::vector<std::string>{"Mix"});
    // Writes work again: the next create is stored and shown.
    lib.app.requests.pending_create_playlist = "Road trip";
    ui.frames(2);
    EXPECT_EQ(shown_names(lib), (std::vector<std::string>{"Evening", "Road trip"}));
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Mix", "Road trip"}));
}

TEST(Actions, RemoveAndMoveDoNothingWithoutASelectedPlaylist) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}}, {"Mix"});
    const int64_t mix = lib.playlist_id("Mix");
    for (const char* t : {"Alpha", "Beta"}) ASSERT_TRUE(lib.app.db.add_to_playlist(mix, lib.id_of(t)).has_value());
    UiHarness ui(lib.app);
    ui.frame();
    ASSERT_FALSE(lib.app.selected_playlist);

    // Every statement the actions run, reads included.
    std::vector<std::string> statements;
    sqlite3_trace_v2(
        lib.app.db.handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
            return 0;
        },
        &statements);
    const TrackAction actions[] = {act::RemoveFromPlaylist{lib.id_of("Alpha")}, act::Move{0, 1}, act::Move{1, 0}};
    for (const TrackAction& a : actions) lib.app.apply_track_action(a);
    sqlite3_trace_v2(lib.app.db.handle(), 0, nullptr, nullptr);
    EXPECT_EQ(statements, std::vector<std::string>{});

    ui.frames(2);
    EXPECT_EQ(lib.app.view, View::Library);
    EXPECT_TRUE(lib.app.playlist_tracks.empty());
    std::vector<std::string> entries;
    const std::vector<Track> stored = lib.app.db.playlist_entries(mix).value();
    for (const Track& t : stored) entries.push_back(t.title);
    EXPECT_EQ(entries, (std::vector<std::string>{"Alpha", "Beta"}));
}
