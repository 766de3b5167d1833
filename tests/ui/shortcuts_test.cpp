// The keyboard through the headless harness: keys act as the transport's
// buttons, move the track list and reach the search field, and give way to
// typing while a text field has the keyboard.
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ui/harness.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;
constexpr const char* kSearch = "Search tracks, artists, albums…";

// The engine commands sent since the last call, as short texts ("Play Beta").
std::vector<std::string> sent(Library& lib) {
    std::vector<std::string> out;
    for (const EngineCommand& c : lib.commands()) {
        std::visit(
            [&](const auto& v) {
                using C = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<C, cmd::Play>) {
                    for (const TrackView t : lib.app.tracks())
                        if (t.fs_path() == v.path) out.push_back("Play " + std::string(t.title));
                } else if constexpr (std::is_same_v<C, cmd::Pause>) {
                    out.push_back("Pause");
                } else if constexpr (std::is_same_v<C, cmd::Resume>) {
                    out.push_back("Resume");
                } else if constexpr (std::is_same_v<C, cmd::Seek>) {
                    out.push_back("Seek " + std::to_string(v.position.secs));
                } else if constexpr (std::is_same_v<C, cmd::SetVolume>) {
                    out.push_back("SetVolume " + std::to_string(static_cast<int>(std::lround(v.volume * 100))));
                } else {
                    out.push_back("other");
                }
            },
            c);
    }
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(Keyboard, KeysActAsTheTransportButtons) {
    struct Case {
        const char* name;
        std::function<void(UiHarness&)> press;
        Strings commands;
        const char* current;  // title of the current track afterwards
        PlayState state;
        float volume;
    };
    const Case cases[] = {
        {"Space", [](UiHarness& ui) { ui.key(ImGuiKey_Space); }, {"Pause"}, "Beta", PlayState::Paused, 0.8f},
        {"Ctrl+Right", [](UiHarness& ui) { ui.key(ImGuiKey_RightArrow, true); }, {"Play Gamma"}, "Gamma",
         PlayState::Playing, 0.8f},
        {"Ctrl+Left", [](UiHarness& ui) { ui.key(ImGuiKey_LeftArrow, true); }, {"Play Alpha"}, "Alpha",
         PlayState::Playing, 0.8f},
        {"Ctrl+Up", [](UiHarness& ui) { ui.key(ImGuiKey_UpArrow, true); }, {"SetVolume 85"}, "Beta",
         PlayState::Playing, 0.85f},
        {"Ctrl+Down", [](UiHarness& ui) { ui.key(ImGuiKey_DownArrow, true); }, {"SetVolume 75"}, "Beta",
         PlayState::Playing, 0.75f},
        {"media play", [](UiHarness& ui) { ui.scancode(SDL_SCANCODE_AUDIOPLAY); }, {"Pause"}, "Beta",
         PlayState::Paused, 0.8f},
        {"media next", [](UiHarness& ui) { ui.scancode(SDL_SCANCODE_AUDIONEXT); }, {"Play Gamma"}, "Gamma",
         PlayState::Playing, 0.8f},
        {"media previous", [](UiHarness& ui) { ui.scancode(SDL_SCANCODE_AUDIOPREV); }, {"Play Alpha"}, "Alpha",
         PlayState::Playing, 0.8f},
        // Stop pauses and rewinds: play/pause then starts the track from the top.
        {"media stop", [](UiHarness& ui) { ui.scancode(SDL_SCANCODE_AUDIOSTOP); }, {"Pause", "Seek 0"}, "Beta",
         PlayState::Paused, 0.8f},
        // Without Ctrl the arrows belong to no one.
        {"Right", [](UiHarness& ui) { ui.key(ImGuiKey_RightArrow); }, {}, "Beta", PlayState::Playing, 0.8f},
        {"Up", [](UiHarness& ui) { ui.key(ImGuiKey_UpArrow); }, {}, "Beta", PlayState::Playing, 0.8f},
    };
    for (const Case& c : cases) {
        Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}, {"Gamma", "c", "z"}});
        UiHarness ui(lib.app);
        lib.app.play_track(lib.index_of("Beta"));
        lib.app.transport.position = Duration{2, 0};
        ui.frame();
        lib.commands();
        c.press(ui);
        EXPECT_EQ(sent(lib), c.commands) << c.name;
        EXPECT_EQ(lib.app.transport.current, lib.index_of(c.current)) << c.name;
        EXPECT_EQ(lib.app.transport.playing, c.state) << c.name;
        EXPECT_NEAR(lib.app.transport.volume, c.volume, 1e-4f) << c.name;
    }
}

TEST(Keyboard, StopThenPlayPauseStartsTheTrackFromTheTop) {
    Library lib({{"Alpha", "a", "x"}});
    UiHarness ui(lib.app);
    ui.scancode(SDL_SCANCODE_AUDIOSTOP);  // nothing started: nothing to stop
    EXPECT_TRUE(sent(lib).empty());
    lib.app.play_track(0);
    lib.app.transport.position = Duration{42, 0};
    lib.commands();
    ui.scancode(SDL_SCANCODE_AUDIOSTOP);
    EXPECT_EQ(lib.app.transport.position, Duration{});
    ui.frame();
    EXPECT_TRUE(ui.shows("elapsed 00:00"));
    ui.key(ImGuiKey_Space);
    EXPECT_EQ(sent(lib), (Strings{"Pause", "Seek 0", "Resume"}));
    EXPECT_EQ(lib.app.transport.playing, PlayState::Playing);
}

TEST(Keyboard, VolumeKeysRepeatWhileHeldAndStopAtTheEnds) {
    Library lib({{"Alpha", "a", "x"}});
    UiHarness ui(lib.app);
    ui.frame();
    for (int i = 0; i < 6; ++i) ui.key(ImGuiKey_UpArrow, true);
    EXPECT_FLOAT_EQ(lib.app.transport.volume, 1.0f);
    // Held down: ImGui repeats the key, and each repeat is a step.
    ui.io().KeyCtrl = true;
    ui.io().KeysDown[SDL_SCANCODE_DOWN] = true;
    for (int i = 0; i < 120; ++i) ui.frame();  // two seconds of frames
    ui.io().KeysDown[SDL_SCANCODE_DOWN] = false;
    ui.io().KeyCtrl = false;
    ui.frame();
    EXPECT_LT(lib.app.transport.volume, 0.5f);
    for (int i = 0; i < 25; ++i) ui.key(ImGuiKey_DownArrow, true);
    EXPECT_EQ(lib.app.transport.volume, 0.0f);
    EXPECT_TRUE(ui.shows("🔇"));
}

TEST(Keyboard, ATextFieldTakesTheKeysButTheMediaKeys) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}});
    UiHarness ui(lib.app);
    lib.app.play_track(lib.index_of("Alpha"));
    ui.frame();
    lib.commands();
    ui.click(kSearch);
    ui.type("a");
    ui.key(ImGuiKey_Space);
    ui.type(" ");  // the space key's character, as SDL delivers it
    ui.key(ImGuiKey_RightArrow, true);
    ui.key(ImGuiKey_End);
    EXPECT_EQ(lib.app.list.search, "a ");
    EXPECT_TRUE(sent(lib).empty());
    EXPECT_EQ(lib.app.transport.playing, PlayState::Playing);
    // Media keys type nothing: they act whatever has the keyboard.
    ui.scancode(SDL_SCANCODE_AUDIOPLAY);
    EXPECT_EQ(sent(lib), Strings{"Pause"});
    EXPECT_EQ(lib.app.list.search, "a ");
}

TEST(Keyboard, CtrlFAndSlashFocusTheSearchField) {
    struct Case {
        const char* name;
        std::function<void(UiHarness&)> press;
    };
    const Case cases[] = {
        {"Ctrl+F", [](UiHarness& ui) { ui.scancode(SDL_SCANCODE_F, true); }},
        // "/" arrives as a typed character; it asks for the field and is not typed into it.
        {"/", [](UiHarness& ui) { ui.type("/"); }},
    };
    for (const Case& c : cases) {
        Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}});
        UiHarness ui(lib.app);
        ui.frame();
        ui.type("z");  // nothing has the keyboard: typing goes nowhere
        c.press(ui);
        ui.frame();
        ui.type("bet");
        EXPECT_EQ(lib.app.list.search, "bet") << c.name;
        EXPECT_EQ(lib.app.visible(), std::vector<size_t>{lib.index_of("Beta")}) << c.name;
        // Enter leaves the field as before; the next "/" comes back to it.
        ui.key(ImGuiKey_Enter);
        ui.key(ImGuiKey_Space);
        EXPECT_EQ(lib.app.list.search, "bet") << c.name;
        EXPECT_TRUE(lib.commands().empty()) << c.name;  // nothing was playing
    }
}

TEST(Keyboard, PageKeysAndHomeEndCrossTheList) {
    std::vector<tolvaren::testing::TrackRow> rows;
    for (int i = 0; i < 300; ++i) rows.push_back({"Song " + std::to_string(10000 + i), "Artist", "Album"});
    Library lib(rows);
    UiHarness ui(lib.app);
    ui.frames(2);
    ASSERT_TRUE(ui.shows("Song 10000"));
    // The rows that fit on a page, and the first row of the next one.
    int on_page = 0;
    while (ui.shows("Song " + std::to_string(10000 + on_page))) ++on_page;
    ASSERT_GT(on_page, 5);

    ui.key(ImGuiKey_End);
    ui.frame();
    EXPECT_TRUE(ui.shows("Song 10299"));
    EXPECT_FALSE(ui.shows("Song 10000"));
    ui.key(ImGuiKey_Home);
    ui.frame();
    EXPECT_TRUE(ui.shows("Song 10000"));
    EXPECT_FALSE(ui.shows("Song 10299"));

    // A page down puts the first row below the page at the top; a page up comes back.
    ui.key(ImGuiKey_PageDown);
    ui.frame();
    const std::string top = "Song " + std::to_string(10000 + on_page - 1);
    EXPECT_FALSE(ui.shows("Song 10000"));
    EXPECT_TRUE(ui.shows(top));
    ui.key(ImGuiKey_PageDown);
    ui.frame();
    EXPECT_FALSE(ui.shows(top));
    ui.key(ImGuiKey_PageUp);
    ui.key(ImGuiKey_PageUp);
    ui.frame();
    EXPECT_TRUE(ui.shows("Song 10000"));
}

TEST(Keyboard, EscapeClosesAContextMenu) {
    Library lib({{"Alpha", "a", "x"}}, {"Road"});
    UiHarness ui(lib.app);
    ui.frame();
    ui.right_click("Alpha");
    ASSERT_TRUE(ui.shows("▶  Play"));
    ui.key(ImGuiKey_Escape);
    EXPECT_FALSE(ui.shows("▶  Play"));
    // The sidebar's playlist menu too.
    ui.right_click("Road");
    ASSERT_TRUE(ui.shows("✏  Rename"));
    ui.key(ImGuiKey_Escape);
    EXPECT_FALSE(ui.shows("✏  Rename"));
    EXPECT_TRUE(ui.actions().empty());
}
