// The track list driven through the headless harness: what it shows, what it
// returns, and the fields it writes.
#include <gtest/gtest.h>

#include <cmath>

#include "ui/harness.h"
#include "ui/widgets.h"
#include "support/host.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;
using Row = tolvaren::testing::TrackRow;

// Numbers start at 100 so every title has three digits and none is the beginning of another:
// numbered(5) gives "Song 100" to "Song 104".
std::vector<Row> numbered(int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back({"Song " + std::to_string(100 + i), "Artist", "Album", 60});
    return rows;
}

using Actions = std::vector<TrackAction>;

}  // namespace

TEST(TrackList, SearchFieldFiltersAsYouTypeAndCrossClearsIt) {
    Library lib({{"Ärger", "Ösel", "x"}, {"ΣΟΦΙΑ", "b", "y"}, {"Plain", "c", "Déjà Vu"}});
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_FALSE(ui.shows("✕"));
    ui.click("Search tracks, artists, albums…");
    ui.type("ä");
    EXPECT_EQ(lib.app.list.search, "ä");
    EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("Ärger")});
    EXPECT_TRUE(ui.shows("Ärger"));
    EXPECT_FALSE(ui.shows("Plain"));

    // One Backspace takes away the whole two-byte "ä"; the three presses further down remove "σοφ"
    // the same way. A leftover byte or letter would spoil the next search.
    ui.key(ImGuiKey_Backspace);
    ui.type("σοφ");
    EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("ΣΟΦΙΑ")});
    ui.key(ImGuiKey_Backspace);
    ui.key(ImGuiKey_Backspace);
    ui.key(ImGuiKey_Backspace);
    ui.type("DÉJÀ");  // matches the album, in upper case
    EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("Plain")});
    EXPECT_TRUE(ui.shows("Plain"));

    // Escape and Enter leave the field and keep the text; typing then goes nowhere.
    for (ImGuiKey leave : {ImGuiKey_Escape, ImGuiKey_Enter}) {
        ui.click("Search tracks, artists, albums…");
        ui.key(leave);
        ui.type("q");
        // Had the field kept the focus, the text would now be "DÉJÀq" and no row would match.
        EXPECT_EQ(lib.app.list.search, "DÉJÀ");
        EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("Plain")});
    }

    ui.click("✕");
    ui.frame();
    EXPECT_EQ(lib.app.list.search, "");
    EXPECT_EQ(lib.app.visible().size(), 3u);
    EXPECT_TRUE(ui.shows("Ärger") && ui.shows("ΣΟΦΙΑ") && ui.shows("Plain"));
    EXPECT_FALSE(ui.shows("✕"));
    // Searching writes only the list's own fields; it hands no action back to the caller.
    EXPECT_TRUE(ui.actions().empty());
}

TEST(TrackList, LibraryRowsPlayAndTheirMenuReturnsActions) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}, {"Gamma", "c", "z"}}, {"Road", "Home"});
    UiHarness ui(lib.app);
    ui.frame();
    // Play carries an index into the library, while AddToPlaylist below carries the ids of the
    // playlist and the track. The two are not interchangeable.
    const size_t beta = lib.index_of("Beta");

    ui.double_click("Beta");
    EXPECT_EQ(ui.actions(), Actions{act::Play{beta}});
    ui.click("Gamma");  // a single click does nothing
    // The Play from the double click is not reported again, so each check sees only what came
    // after the one before it.
    EXPECT_TRUE(ui.actions().empty());

    // Menu items, top to bottom; each click closes the menu.
    ui.right_click("Beta");
    EXPECT_TRUE(ui.shows("▶  Play") && ui.shows("Add to Playlist  ▸") && ui.shows("Play Next"));
    ui.click("▶  Play");
    EXPECT_EQ(ui.actions(), Actions{act::Play{beta}});
    EXPECT_FALSE(ui.shows("▶  Play"));

    ui.right_click("Gamma");
    ui.click("Play Next");
    EXPECT_EQ(ui.actions(), Actions{act::Play{lib.index_of("Gamma")}});

    ui.right_click("Alpha");
    // The submenu opens when the pointer rests on its item, without a click. The two frames let it
    // appear before its items are looked up.
    ui.move("Add to Playlist  ▸");
    ui.frames(2);
    ASSERT_TRUE(ui.shows("Home") && ui.shows("Road") && ui.shows("＋  New Playlist"));
    ui.click_last("Home");  // the menu's item; the sidebar shows the name too
    // The inner parentheses are needed: braces do not protect a comma from the preprocessor, which
    // would split the action into two macro arguments.
    EXPECT_EQ(ui.actions(), Actions{(act::AddToPlaylist{lib.playlist_id("Home"), lib.id_of("Alpha")})});
    EXPECT_FALSE(ui.shows("Add to Playlist  ▸") || ui.shows("▶  Play"));  // the whole menu closed

    ui.right_click("Alpha");
    ui.move("Add to Playlist  ▸");
    ui.frames(2);
    ui.click("＋  New Playlist");
    // Choosing a new playlist only sets the editor's flag. No AddToPlaylist can be returned yet,
    // as there is no playlist id to put in it.
    EXPECT_TRUE(lib.app.editor.creating_playlist);
    EXPECT_TRUE(ui.actions().empty());
}

TEST(TrackList, PlaylistRowsPlayTheLibraryTrackWithTheirId) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}}, {"Mix"});
    // The playlist lists the tracks in the opposite order to the library above, so a row number
    // passed off as a library index would play the other track.
    lib.show_playlist("Mix", {"Beta", "Alpha"});
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(ui.shows("Mix") && ui.shows("2 tracks"));

    ui.double_click("Beta");
    EXPECT_EQ(ui.actions(), Actions{act::Play{lib.index_of("Beta")}});
    ui.right_click("Alpha");
    EXPECT_FALSE(ui.shows("Add to Playlist  ▸"));
    ui.click("▶  Play");
    EXPECT_EQ(ui.actions(), Actions{act::Play{lib.index_of("Alpha")}});
    ui.right_click("Alpha");
    ui.click("Remove from Playlist");
    // Removal names the track by its id, not by its row or its library index.
    EXPECT_EQ(ui.actions(), Actions{act::RemoveFromPlaylist{lib.id_of("Alpha")}});
    EXPECT_TRUE(ui.shows("1 tracks") && !ui.shows("Alpha"));  // read back from the database

    // An entry whose id is not in the library plays nothing.
    lib.app.playlist_tracks.push_back(Track{native("/gone"), "Ghost", "g", "g", Duration{5, 0}, 9999});
    ui.frame();
    EXPECT_TRUE(ui.shows("2 tracks"));
    // Both ways of playing are tried before the single check. The row is drawn and counted, but id
    // 9999 leads to no library index that a Play could carry.
    ui.double_click("Ghost");
    ui.right_click("Ghost");
    ui.click("▶  Play");
    EXPECT_TRUE(ui.actions().empty());
}

TEST(TrackList, PlaylistSearchHidesHandlesAndCancelsDrag) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}, {"Gamma", "c", "z"}}, {"Mix"});
    lib.show_playlist("Mix", {"Alpha", "Beta", "Gamma"});
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_FALSE(ui.shows("Clear search to reorder tracks"));

    // Kept now because "Alpha" is filtered out by the time the second drag needs a position above
    // the list's remaining row.
    const ImVec2 from = ui.centre("Alpha");
    // The button stays down after drag_to, so drag_from remains set until release() or until
    // something cancels the drag.
    ui.drag_to(from, ui.centre("Gamma"));
    EXPECT_EQ(lib.app.list.drag_from, std::optional<size_t>(0));
    // All three titles contain an "a", so every row stays visible: it is the presence of search
    // text that cancels the drag, not the loss of the dragged row.
    lib.app.list.search = "a";  // typed while dragging
    // Writing the field directly bypasses the search box, so the visible list has to be rebuilt by
    // hand.
    lib.app.refilter();
    ui.frame();
    EXPECT_EQ(lib.app.list.drag_from, std::nullopt);
    EXPECT_TRUE(ui.shows("Clear search to reorder tracks"));
    EXPECT_TRUE(ui.shows("3 tracks"));  // the count is of all entries
    EXPECT_TRUE(ui.shows("Alpha") && ui.shows("Beta") && ui.shows("Gamma"));
    ui.release();
    EXPECT_TRUE(ui.actions().empty());

    // While searching, rows do not start drags.
    lib.app.list.search = "gamma";
    lib.app.refilter();
    ui.frame();
    EXPECT_FALSE(ui.shows("Alpha"));
    ui.drag_to(ui.centre("Gamma"), ImVec2(from.x, from.y - 40.0f));
    EXPECT_EQ(lib.app.list.drag_from, std::nullopt);
    ui.release();
    EXPECT_TRUE(ui.actions().empty());
}

TEST(TrackList, QueueShowsWhatFollowsTheCurrentTrack) {
    Library lib({{"A1", "a", "x"}, {"B2", "b", "x"}, {"C3", "c", "x"}, {"D4", "d", "x"}});
    lib.app.view = View::Queue;
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(ui.shows("Nothing playing"));
    // With no current track even the column header is left out, unlike the empty library, which
    // still shows it.
    EXPECT_FALSE(ui.shows("Title") || ui.shows("A1"));

    struct Case {
        const char* search;
        // A library index, not a position among the visible entries. With no search and current 1,
        // the visible entries are 0 to 3 and the queue shows 2 and 3. With search "3" and current
        // 0, the visible entries are 2 and 3, the current one is not among them, and only 3 is
        // shown.
        size_t current;
        std::vector<const char*> shown;
        const char* message;
    };
    const Case cases[] = {
        {"", 1, {"C3", "D3"}, nullptr},
        {"", 3, {}, "Queue is empty"},
        {"", 0, {"B2", "C3", "D3"}, nullptr},
        // The current track filtered out: the list starts at the second visible entry.
        {"a1", 1, {}, "Queue is empty"},
        {"3", 0, {"D3"}, nullptr},
    };
    // Replaces the track at the same index, so the indices in the cases stay valid. The visible
    // list is rebuilt by the refilter() at the start of each case.
    auto retitle = [&](size_t i, const char* title) {
        Track t = lib.app.tracks()[i].to_track();
        t.title = title;
        lib.app.library.replace(i, std::move(t));
    };
    retitle(3, "D3");  // "3" matches C3 and D3
    for (const Case& c : cases) {
        lib.app.list.search = c.search;
        lib.app.refilter();
        lib.app.transport.current = c.current;
        ui.frame();
        // All four titles are tried, so rows that must be absent are checked as well as those that
        // must be present.
        for (const char* t : {"A1", "B2", "C3", "D3"}) {
            bool expected = false;
            // The string_view makes this compare the text; two plain char pointers would compare
            // addresses.
            for (const char* s : c.shown) expected = expected || std::string_view(s) == t;
            EXPECT_EQ(ui.shows(t), expected) << t << " search '" << c.search << "' current " << c.current;
        }
        EXPECT_EQ(ui.shows("Queue is empty"), c.message != nullptr) << c.search << " " << c.current;
        EXPECT_FALSE(ui.shows("Nothing playing"));
    }
    lib.app.list.search = "";
    lib.app.refilter();
    retitle(3, "D4");
    lib.app.transport.current = 0;
    ui.frame();
    ui.double_click("C3");
    // C3 is the second row of the queue here, but Play carries its library index, 2.
    EXPECT_EQ(ui.actions(), Actions{act::Play{2}});
    EXPECT_EQ(lib.app.transport.current, 2u);  // C3 plays: the queue now starts after it
    EXPECT_FALSE(ui.shows("C3"));
    // C3 left the queue when it became current; going back to the first track brings its row back
    // for the menu.
    lib.app.transport.current = 0;
    ui.frame();
    ui.right_click("C3");
    EXPECT_FALSE(ui.shows("Play Next"));
    ui.click("▶  Play");
    EXPECT_EQ(ui.actions(), Actions{act::Play{2}});
}

TEST(TrackList, DragAndDropMovesWithinThePlaylist) {
    const std::vector<std::string_view> titles = {"Song 100", "Song 101", "Song 102", "Song 103", "Song 104"};
    enum class Release { OverList, OutsideWindow };
    struct Case {
        size_t from;
        int target_row;   // pointer 10 px below this row's top (5 = below the last row)
        float nudge;      // added to the pointer's y
        Release release;
        // The second number is the index after the dragged row has been taken out. Row 1 dropped
        // in the gap before row 3 gives Move{1, 2}, since the rows behind it shift up by one; row
        // 3 dropped before row 1 needs no such correction and gives Move{3, 1}. The gaps directly
        // before and after the dragged row change nothing, so no action is expected.
        std::optional<act::Move> expected;
    };
    const Case cases[] = {
        {1, 1, -5.0f, Release::OverList, std::nullopt},           // onto its own row
        {1, 2, 0.0f, Release::OverList, std::nullopt},            // just below itself
        {1, 1, 25.0f, Release::OverList, std::nullopt},           // lower half of its own row
        {1, 3, 0.0f, Release::OverList, act::Move{1, 2}},
        {3, 0, 0.0f, Release::OverList, act::Move{3, 0}},
        {3, 1, 0.0f, Release::OverList, act::Move{3, 1}},
        {0, 5, 30.0f, Release::OverList, act::Move{0, 4}},        // past the last row
        {4, 5, 30.0f, Release::OverList, std::nullopt},           // already last
        {0, 2, 0.0f, Release::OutsideWindow, act::Move{0, 4}},    // released outside: to the end
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so that a move made by one cannot reorder the rows of the
        // next.
        Library lib(numbered(5), {"Mix"});
        lib.show_playlist("Mix", titles);
        UiHarness ui(lib.app);
        ui.frame();
        const auto first = ui.find("Song 100");
        ASSERT_TRUE(first);
        const float top0 = first->min.y;
        const float x = (first->min.x + first->max.x) * 0.5f;
        // Rows are 42 px apart, and 21 is half of that. All positions are measured from the top of
        // the first title, so a change of row height must be carried into these sums.
        const ImVec2 start(x, top0 + 42.0f * static_cast<float>(c.from) + 21.0f);
        const ImVec2 to(x, top0 + 42.0f * static_cast<float>(c.target_row) + 10.0f + c.nudge);
        ui.drag_to(start, to);
        EXPECT_EQ(lib.app.list.drag_from, std::optional<size_t>(c.from)) << "from " << c.from << " to row " << c.target_row;
        // The pointer must leave while the button is still held; the drop is decided at the
        // release.
        if (c.release == Release::OutsideWindow) ui.move_outside();
        ui.release();
        const Actions got = ui.actions();
        const Actions want = c.expected ? Actions{*c.expected} : Actions{};
        EXPECT_EQ(got, want) << "from " << c.from << " to row " << c.target_row;
        // The release ends the drag even when it produced no move.
        EXPECT_EQ(lib.app.list.drag_from, std::nullopt);
    }
}

TEST(TrackList, DropTargetCountsRowsScrolledOutOfView) {
    // 40 rows do not fit: the rows under the bottom bar are not laid out, yet
    // a pointer there still targets them.
    Library lib(numbered(40), {"Long"});
    std::vector<std::string_view> titles;
    for (const TrackView t : lib.app.tracks()) titles.push_back(t.title);
    lib.show_playlist("Long", titles);
    UiHarness ui(lib.app);
    ui.frame();
    const auto first = ui.find(titles[0]);
    ASSERT_TRUE(first);
    // Proves that the list overflows; with all rows laid out the test would show nothing.
    EXPECT_FALSE(ui.shows(titles[39]));
    const float top0 = first->min.y;
    const float y = 660.0f;  // over the bottom bar
    // The gap changes 20 px below a title's top, about the middle of the row. If top0 were 150,
    // (660 - 150 - 20) / 42 is 11.67, so the floor is 11 and the target is the gap before row 12.
    const size_t target = static_cast<size_t>(std::floor((y - top0 - 20.0f) / 42.0f)) + 1;
    // A target at or past the end would give the same result as dropping behind the last row, and
    // would not show that hidden rows are counted.
    ASSERT_LT(target, 40u);
    ui.drag_to(ImVec2(first->min.x + 100.0f, top0 + 21.0f), ImVec2(first->min.x + 100.0f, y));
    ui.release();
    // Row 0 is taken out first, so the gap before row 12 becomes index 11.
    EXPECT_EQ(ui.actions(), Actions{(act::Move{0, target - 1})});
}

TEST(TrackList, EmptyLibraryShowsHeaderAndNoRows) {
    Library lib;
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_TRUE(ui.shows("Title") && ui.shows("Time"));
    EXPECT_TRUE(ui.shows("Search tracks, artists, albums…"));
    EXPECT_FALSE(ui.shows("Nothing playing") || ui.shows("Queue is empty"));
}

TEST(TrackListText, TruncateAndDuration) {
    struct Cut {
        const char* text;
        // The ellipsis counts towards the limit: nine letters cut to 8 keep seven and gain "…".
        size_t limit;
        const char* shown;
    };
    const Cut cuts[] = {
        {"abcdefgh", 8, "abcdefgh"},    // exactly the limit
        {"abcdefghi", 8, "abcdefg…"},   // one longer
        {"Ünïcödé!", 8, "Ünïcödé!"},    // counted in characters, not bytes
        {"Ünïcödé!x", 8, "Ünïcödé…"},
        {"音楽音楽音楽音楽", 6, "音楽音楽音…"},
        {"", 6, ""},
    };
    for (const Cut& c : cuts) EXPECT_EQ(truncate_chars(c.text, c.limit), c.shown) << c.text;

    // Minutes are not carried into hours: 3725 s is 62 * 60 + 5, shown as "62:05".
    const std::pair<uint64_t, const char*> times[] = {{0, "00:00"}, {75, "01:15"}, {3725, "62:05"}, {59, "00:59"}};
    for (auto [secs, text] : times) EXPECT_EQ(duration_text(secs), text) << secs;
}
