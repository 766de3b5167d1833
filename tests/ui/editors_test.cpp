// What ImGui draws itself (menus, the editors' buttons) reaches the atlas
// with its glyphs; the playlist-name editors take the keyboard once and give
// it back; the playlists scroll inside their own area above the controls.
#include <gtest/gtest.h>

#include <string>

#include "ui/harness.h"
#include "util/text.h"

using namespace tolvaren;
using tolvaren::testing::DrawnGlyph;
using tolvaren::testing::TestApp;
using tolvaren::testing::UiHarness;

namespace {

// The characters drawn inside an item's rectangle, in drawing order.
std::u32string drawn_in(const UiHarness& ui, std::string_view label) {
    std::u32string out;
    const auto item = ui.find(label);
    if (!item) {
        ADD_FAILURE() << "nothing on screen labelled \"" << label << "\"";
        return out;
    }
    out = ui.chars_in(ImVec2(item->min.x - 2.0f, item->min.y - 2.0f), item->max);
    std::erase(out, U' ');
    return out;
}

}  // namespace

TEST(Menus, DrawTheirLabelsWithRealGlyphs) {
    TestApp lib({{"Song", "A", "B"}}, {"Mix"});
    UiHarness ui(lib.app);
    ui.frame();
    struct Case {
        const char* open_on;  // right-clicked to open the menu
        const char* item;
        std::u32string ink;  // what the item's row shows, spaces left out
    };
    const Case cases[] = {
        {"Song", "▶  Play", U"▶Play"},
        {"Song", "Play Next", U"PlayNext"},
        {"Mix", "✏  Rename", U"✏Rename"},
        {"Mix", "🗑  Delete", U"🗑Delete"},
    };
    for (const Case& c : cases) {
        ui.right_click(c.open_on);
        ASSERT_TRUE(ui.shows(c.item)) << c.item;
        EXPECT_EQ(drawn_in(ui, c.item), c.ink) << c.item;
        ui.key(ImGuiKey_Escape);
    }
    // The sub-menu and its rows.
    ui.right_click("Song");
    ui.move("Add to Playlist  ▸");
    ui.frames(3);
    EXPECT_EQ(drawn_in(ui, "Add to Playlist  ▸"), U"AddtoPlaylist▸");
    EXPECT_EQ(drawn_in(ui, "＋  New Playlist"), U"＋NewPlaylist");
}

TEST(Editors, ButtonsShowTheirGlyphsNotTheReplacementCharacter) {
    TestApp lib;
    UiHarness ui(lib.app);
    ui.frame();
    ui.click("+ New Playlist");
    ui.frame();
    EXPECT_EQ(drawn_in(ui, "✓"), U"✓");
    EXPECT_EQ(drawn_in(ui, "✕"), U"✕");
}

TEST(Editors, TakeTheKeyboardOnceAndOnlyActOnKeysTheyHave) {
    TestApp lib({{"Song", "A", "B"}}, {"Mix"});
    UiHarness ui(lib.app);
    ui.frame();
    ui.click("+ New Playlist");
    ui.frame();
    ui.type("zz");
    EXPECT_EQ(lib.app.editor.new_playlist_name, "zz");

    // The user clicks the search field: it keeps the keyboard; the editor is
    // ended by that click (a typed name is kept, as "✓" would).
    ui.click("Search tracks, artists, albums…");
    ui.type("qq");
    EXPECT_EQ(lib.app.list.search, "qq");
    EXPECT_FALSE(lib.app.editor.creating_playlist);
    ui.frames(2);
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Mix", "zz"}));

    // Enter and Escape in the search field do nothing to an editor that is
    // open but does not have the keyboard.
    ui.click("+ New Playlist");
    ui.frame();
    ui.type("keep");
    lib.app.list.focus_search = true;  // Ctrl+F's request: the keyboard goes to the search field
    ui.frames(2);
    ui.type("x");
    EXPECT_EQ(lib.app.editor.new_playlist_name, "keep");
    ui.key(ImGuiKey_Enter);
    ui.key(ImGuiKey_Escape);
    ui.frames(2);
    EXPECT_TRUE(lib.app.editor.creating_playlist);
    EXPECT_EQ(lib.app.editor.new_playlist_name, "keep");
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"Mix", "zz"}));

    // A secondary click elsewhere ends it too. The rename editor opens with
    // the name selected, so typing replaces it.
    ui.right_click("Mix");
    EXPECT_FALSE(lib.app.editor.creating_playlist);
    ui.click("✏  Rename");
    ui.frame();
    ui.type("Mixed");
    EXPECT_EQ(lib.app.editor.rename_text, "Mixed");
    ui.key(ImGuiKey_Enter);
    ui.frames(2);
    EXPECT_EQ(lib.stored_playlist_names(), (std::vector<std::string>{"keep", "Mixed", "zz"}));
}

TEST(Editors, AClickOutsideCommitsAndAnEmptyNameCreatesNothing) {
    TestApp lib({{"Song", "A", "B"}});
    UiHarness ui(lib.app);
    ui.frame();
    struct Case {
        const char* typed;
        std::vector<std::string> stored;
    };
    const Case cases[] = {{"  ", {}}, {" Road trip ", {"Road trip"}}};
    for (const Case& c : cases) {
        ui.click("+ New Playlist");
        ui.frame();
        ui.type(c.typed);
        ui.click(ImVec2(600.0f, 400.0f));  // the empty part of the list
        ui.frames(2);
        EXPECT_FALSE(lib.app.editor.creating_playlist) << c.typed;
        EXPECT_EQ(lib.stored_playlist_names(), c.stored) << c.typed;
    }
    // A click on the editor's own field keeps it open.
    ui.click("+ New Playlist");
    ui.frame();
    ui.click("Playlist name");
    ui.frames(2);
    EXPECT_TRUE(lib.app.editor.creating_playlist);
}

TEST(Sidebar, ManyPlaylistsScrollAboveTheControlsAndNeverCoverThem) {
    std::vector<std::string> names;
    for (int i = 1; i <= 20; ++i) names.push_back("List " + std::to_string(100 + i));
    TestApp lib({{"Song", "A", "B"}}, names);
    // The smallest window: room for three rows only.
    UiHarness ui(lib.app, ImVec2(720.0f, 500.0f));
    ui.frames(2);
    const auto add = ui.find("+ Add Folder");
    ASSERT_TRUE(add);
    const float controls_top = ui.find("↻ Re-tag Library")->min.y;
    // No glyph of a playlist name lies in the controls' band.
    for (const DrawnGlyph& g : ui.glyphs_in(ImVec2(0.0f, controls_top - 6.0f), ImVec2(200.0f, add->max.y)))
        EXPECT_FALSE(g.c >= U'0' && g.c <= U'9') << "a digit of a playlist name over the controls";
    // The click meant for "+ Add Folder" reaches it, not a playlist.
    ui.click("+ Add Folder");
    EXPECT_TRUE(lib.app.requests.add_folder_requested || lib.app.dialog_rx.has_value());
    EXPECT_EQ(lib.app.view, View::Library);

    // The wheel over the playlists brings the last one into view, still above the controls.
    const ImVec2 over_rows = ui.centre("List 101");
    for (int i = 0; i < 10; ++i) {
        ui.io().MouseWheel = -1.0f;
        ui.move(over_rows);
    }
    ui.frame();
    const auto last = ui.find("List 120");
    ASSERT_TRUE(last);
    EXPECT_FALSE(drawn_in(ui, "List 120").empty());
    EXPECT_LE(last->max.y, controls_top);
    ui.click("List 120");
    EXPECT_EQ(lib.app.view, View::Playlist);
    EXPECT_EQ(lib.app.selected_playlist, lib.playlist_id("List 120"));

    // Renaming a row out of view brings it back in view, with the keyboard.
    for (int i = 0; i < 10; ++i) {
        ui.io().MouseWheel = 1.0f;
        const ImVec2 add_folder = ui.centre("+ Add Folder");
        ui.move(ImVec2(add_folder.x, add_folder.y - 60.0f));
    }
    lib.app.editor.renaming_playlist = lib.playlist_id("List 119");
    lib.app.editor.rename_text = "List 119";
    ui.frames(3);
    const auto field = ui.find("Playlist name");
    ASSERT_TRUE(field);
    EXPECT_LE(field->max.y, controls_top);
    ui.type("Renamed");
    EXPECT_EQ(lib.app.editor.rename_text, "Renamed");
}
