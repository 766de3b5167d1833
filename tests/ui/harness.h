// Runs App's frames in an ImGui context without a window and drives it like
// a user: pointer moves, clicks, double and right clicks, drags, typed text
// and keys. Widgets report what they show through ui/probe.h (call
// `probe(label)` right after an ImGui item, or with a rectangle for painted
// text), so a test finds a row, a button or a menu item by its visible text.
//
//   TestApp t({{"Some Title", "Artist", "Album"}});
//   UiHarness ui(t.app);
//   ui.frame();
//   ui.double_click("Some Title");
//   EXPECT_EQ(ui.actions(), (std::vector<TrackAction>{act::Play{0}}));
//   ui.click("Search tracks, artists, albums…");
//   ui.type("abc");
//   ui.key(ImGuiKey_Enter);
//   auto sent = t.commands();  // what the transport bar sent to the engine
#pragma once

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "support/temp_dir.h"
#include "ui/fonts.h"
#include "ui/probe.h"
#include "ui/tracklist.h"

namespace tolvaren::testing {

struct TrackRow {
    std::string title;
    std::string artist;
    std::string album;
    uint64_t secs = 100;
};

// An App on a temporary database holding `rows` (path "/m/<n>") and the
// named playlists (empty). The engine's other ends are kept: `commands()`
// shows what the UI sent, `engine.events` injects events. Tracks load
// ordered by artist, album, title, so find them by title.
class TestApp {
public:
    explicit TestApp(const std::vector<TrackRow>& rows = {}, const std::vector<std::string>& playlists = {});

    size_t index_of(std::string_view title) const;  // fails the test when missing
    int64_t id_of(std::string_view title) const;
    int64_t playlist_id(std::string_view name) const;
    // Shows playlist `name` holding these library titles, in this order.
    void show_playlist(std::string_view name, const std::vector<std::string_view>& titles);
    // Every command sent to the engine since the last call but Prepare (the
    // track to follow without a gap, which the frame keeps up to date).
    std::vector<EngineCommand> commands();
    // The playlists' names as the database holds them, in its order (sorted).
    std::vector<std::string> stored_playlist_names();

    TempDir dir;

private:
    std::pair<AudioEngine, AudioEngine::Ends> parts_;

public:
    AudioEngine::Ends& engine;
    App app;
};

// A glyph drawn in the last frame: its character and its quad on screen.
struct DrawnGlyph {
    char32_t c = 0;
    ImVec2 min;
    ImVec2 max;
};

class UiHarness {
public:
    // A fresh ImGui context of the program's window size with the font atlas
    // built for `app`'s texts. One harness at a time.
    explicit UiHarness(App& app, ImVec2 display = ImVec2(1060.0f, 680.0f), FontOptions fonts = {});
    ~UiHarness();
    UiHarness(const UiHarness&) = delete;
    UiHarness& operator=(const UiHarness&) = delete;

    // One frame: fonts updated as the frame loop does, NewFrame, App::update,
    // Render. Records the reported items and the track list's action.
    void frame();
    void frames(int n);

    // Pointer. Each call ends with a frame (clicks with one more, so that
    // what they changed is on screen). Positions are screen pixels.
    void move(ImVec2 pos);
    void move_outside();  // the pointer leaves the window
    void press(int button = 0);
    void release(int button = 0);
    void click(ImVec2 pos, int button = 0);
    void double_click(ImVec2 pos);
    void right_click(ImVec2 pos) { click(pos, 1); }
    // Presses at `from` and moves to `to` in `steps` frames; the button stays down.
    void drag_to(ImVec2 from, ImVec2 to, int steps = 4);

    // The same by the visible text of an item of the last frame (its centre);
    // a missing label fails the test and does nothing.
    void move(std::string_view label);
    void click(std::string_view label, int button = 0);
    void double_click(std::string_view label);
    void right_click(std::string_view label) { click(label, 1); }
    // Clicks the last item with this label (menus are drawn after the panels
    // that may show the same text).
    void click_last(std::string_view label);

    // Keyboard: text goes to the focused field; keys are pressed and released
    // (with Ctrl held when asked), by ImGui's name or by SDL scancode, as the
    // SDL back end reports them.
    void type(std::string_view utf8);
    void key(ImGuiKey key, bool ctrl = false);
    void scancode(int sdl_scancode, bool ctrl = false);

    // Items reported in the last frame.
    const std::vector<ProbeItem>& items() const { return items_; }
    std::optional<ProbeItem> find(std::string_view label) const;
    bool shows(std::string_view label) const { return find(label).has_value(); }
    // Centre of the item with this label; (-1, -1) and a test failure when missing.
    ImVec2 centre(std::string_view label) const;

    // The glyphs the last frame drew with their top-left corner inside the
    // rectangle, in the order drawn (a text's from left to right), found by
    // their place in the font atlas.
    std::vector<DrawnGlyph> glyphs_in(ImVec2 min, ImVec2 max) const;
    // Their characters, in the same order (a space draws no glyph).
    std::u32string chars_in(ImVec2 min, ImVec2 max) const;

    // Every action other than none the track list returned since the last call.
    std::vector<TrackAction> actions();

    ImGuiIO& io() { return ImGui::GetIO(); }
    App& app;

private:
    ImGuiContext* ctx_ = nullptr;
    std::vector<ProbeItem> items_;
    std::vector<ProbeItem> building_;
    std::vector<TrackAction> actions_;
};

// Printable form of an action, for test messages.
std::string describe(const TrackAction& action);

}  // namespace tolvaren::testing

namespace tolvaren {
// gtest prints actions with this.
inline void PrintTo(const TrackAction& a, std::ostream* os) { *os << testing::describe(a); }
}  // namespace tolvaren
