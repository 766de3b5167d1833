// The transport bar and the "NOW PLAYING" panel through the headless harness:
// the buttons act at once on the engine and the transport state.
#include <gtest/gtest.h>

#include "ui/controls.h"
#include "ui/harness.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

int count_seeks(const std::vector<EngineCommand>& commands) {
    int n = 0;
    for (const auto& c : commands) n += std::holds_alternative<cmd::Seek>(c);
    return n;
}

}  // namespace

TEST(Transport, SectionWidths) {
    struct Case {
        float available, left, middle, right;
    };
    // The window widths 800 and 720 leave 800 - 32 and 720 - 32 inside the bar's margins.
    const Case cases[] = {
        {800.0f, 224.0f, 384.0f, 192.0f},
        {500.0f, 180.0f, 200.0f, 120.0f},
        {768.0f, 215.04f, 368.64f, 184.32f},
        {688.0f, 192.64f, 330.24f, 165.12f},
        {2000.0f, 300.0f, 1440.0f, 260.0f},
    };
    for (const Case& c : cases) {
        const TransportWidths w = transport_widths(c.available);
        EXPECT_NEAR(w.left, c.left, 0.01f) << c.available;
        EXPECT_NEAR(w.middle, c.middle, 0.01f) << c.available;
        EXPECT_NEAR(w.right, c.right, 0.01f) << c.available;
    }
    // In the window: the sections sit where the widths say.
    for (float window : {800.0f, 720.0f}) {
        Library lib({{"Song", "A", "B"}});
        UiHarness ui(lib.app, ImVec2(window, 600.0f));
        ui.frame();
        const auto left = ui.find("left section");
        const auto middle = ui.find("middle section");
        ASSERT_TRUE(left && middle);
        const TransportWidths w = transport_widths(window - 32.0f);
        EXPECT_NEAR(left->min.x, 16.0f, 0.5f);
        EXPECT_NEAR(left->max.x - left->min.x, w.left, 0.5f) << window;
        EXPECT_NEAR(middle->max.x - middle->min.x, w.middle, 0.5f) << window;
    }
}

TEST(Transport, ButtonsActOnTheEngineAtOnce) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "b", "y"}, {"Gamma", "c", "z"}});
    UiHarness ui(lib.app);
    ui.frame();

    // Nothing started: play/pause, previous and next do nothing.
    ui.click("▶");
    ui.click("⏮");
    ui.click("⏭");
    EXPECT_TRUE(lib.commands().empty());
    EXPECT_EQ(lib.app.transport.playing, PlayState::Stopped);

    lib.app.play_track(0);
    lib.commands();
    ui.frame();
    ui.click("⏸");
    EXPECT_EQ(lib.app.transport.playing, PlayState::Paused);
    ui.click("▶");
    EXPECT_EQ(lib.app.transport.playing, PlayState::Playing);
    auto sent = lib.commands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<cmd::Pause>(sent[0]));
    EXPECT_TRUE(std::holds_alternative<cmd::Resume>(sent[1]));

    // Next and previous start the neighbours, also from pause.
    ui.click("⏸");
    ui.click("⏭");
    EXPECT_EQ(lib.app.transport.current, 1u);
    EXPECT_EQ(lib.app.transport.playing, PlayState::Playing);
    ui.click("⏮");
    EXPECT_EQ(lib.app.transport.current, 0u);
    ui.click("⏮");  // the first track with repeat off restarts
    EXPECT_EQ(lib.app.transport.current, 0u);
    int plays = 0;
    for (const auto& c : lib.commands()) plays += std::holds_alternative<cmd::Play>(c);
    EXPECT_EQ(plays, 3);

    // Repeat cycles off → all → one → off with its glyphs; shuffle toggles.
    EXPECT_TRUE(ui.shows("↻"));
    ui.click("↻");
    EXPECT_EQ(lib.app.transport.repeat, RepeatMode::All);
    EXPECT_TRUE(ui.shows("↻"));
    ui.click("↻");
    EXPECT_EQ(lib.app.transport.repeat, RepeatMode::One);
    EXPECT_TRUE(ui.shows("⟳") && !ui.shows("↻"));
    ui.click("⟳");
    EXPECT_EQ(lib.app.transport.repeat, RepeatMode::Off);
    ui.click("⇄");
    EXPECT_TRUE(lib.app.transport.shuffle);
}

TEST(Transport, SeekDragSendsOneSeekWhenItEnds) {
    Library lib({{"Alpha", "a", "x"}});
    UiHarness ui(lib.app);
    lib.app.play_track(0);
    lib.app.transport.duration = Duration{100, 0};
    ui.frames(2);  // the bar takes its content's height from the second frame on
    lib.commands();
    const auto seek = ui.find("##seek");
    ASSERT_TRUE(seek);
    const float y = (seek->min.y + seek->max.y) * 0.5f;
    const float x0 = seek->min.x + 10.0f;
    const float x1 = seek->min.x + (seek->max.x - seek->min.x) * 0.5f;
    ui.drag_to(ImVec2(x0, y), ImVec2(x1, y), 6);
    EXPECT_TRUE(lib.app.transport.seeking);
    // Reports while dragging do not move the shown position.
    const Duration dragged = lib.app.transport.position;
    EXPECT_GT(dragged.secs, 40u);
    ui.frame();  // the label, drawn before the slider, shows it from the next frame on
    EXPECT_TRUE(ui.shows("elapsed " + time_text(dragged)));
    lib.engine.events.send(ev::Progress{Duration{1, 0}, Duration{100, 0}, lib.app.transport.play_serial});
    ui.frame();
    EXPECT_EQ(lib.app.transport.position, dragged);
    EXPECT_EQ(count_seeks(lib.commands()), 0);
    ui.release();
    EXPECT_FALSE(lib.app.transport.seeking);
    const auto sent = lib.commands();
    ASSERT_EQ(count_seeks(sent), 1);
    EXPECT_NEAR(std::get<cmd::Seek>(sent.back()).position.as_secs_f64(), dragged.as_secs_f64(), 0.01);
}

// A drag still held when the track changes (it ended, or a key or the media
// controls moved on) meant the old track: its release seeks nothing, and the
// new track's reports are shown meanwhile.
TEST(Transport, SeekDragOutlivingItsTrackIsDropped) {
    Library lib({{"Alpha", "a", "x"}, {"Beta", "a", "x"}});
    UiHarness ui(lib.app);
    lib.app.play_track(0);
    lib.app.transport.duration = Duration{100, 0};
    ui.frames(2);
    const auto seek = ui.find("##seek");
    ASSERT_TRUE(seek);
    const float y = (seek->min.y + seek->max.y) * 0.5f;
    ui.drag_to(ImVec2(seek->min.x + 10.0f, y), ImVec2(seek->min.x + (seek->max.x - seek->min.x) * 0.7f, y), 6);
    ASSERT_TRUE(lib.app.transport.seeking);
    lib.app.play_track(1);
    lib.commands();
    lib.engine.events.send(ev::Progress{Duration{2, 0}, Duration{90, 0}, lib.app.transport.play_serial});
    ui.frames(2);
    EXPECT_EQ(lib.app.transport.position, (Duration{2, 0}));
    ui.release();
    EXPECT_EQ(count_seeks(lib.commands()), 0);
    EXPECT_FALSE(lib.app.transport.seeking);

    // The next drag, on the new track, seeks as usual.
    ui.drag_to(ImVec2(seek->min.x + 10.0f, y), ImVec2(seek->min.x + (seek->max.x - seek->min.x) * 0.5f, y), 6);
    ui.release();
    EXPECT_EQ(count_seeks(lib.commands()), 1);
}

TEST(Transport, VolumeGlyphsAndSlider) {
    struct Case {
        float volume;
        const char* glyph;
    };
    for (const Case& c : {Case{0.005f, "🔇"}, Case{0.0f, "🔇"}, Case{0.3f, "🔉"}, Case{0.5f, "🔊"}, Case{0.8f, "🔊"}})
        EXPECT_STREQ(volume_glyph(c.volume), c.glyph) << c.volume;

    Library lib({{"Alpha", "a", "x"}});
    UiHarness ui(lib.app);
    ui.frames(2);
    EXPECT_TRUE(ui.shows("🔊"));
    const auto slider = ui.find("##volume");
    ASSERT_TRUE(slider);
    ui.click(ImVec2(slider->min.x + 3.0f, (slider->min.y + slider->max.y) * 0.5f));
    EXPECT_LT(lib.app.transport.volume, 0.01f);
    EXPECT_TRUE(ui.shows("🔇"));
    bool sent = false;
    for (const auto& c : lib.commands())
        if (auto* v = std::get_if<cmd::SetVolume>(&c)) sent = v->volume == lib.app.transport.volume;
    EXPECT_TRUE(sent);
}

TEST(NowPlaying, PanelOpensClosesAndShowsTheCurrentTrack) {
    Library lib({{"Alpha", "Artist", ""}, {"Beta", "Artist", "An Album"}});
    UiHarness ui(lib.app);
    ui.frame();
    EXPECT_FALSE(ui.shows("NOW PLAYING"));
    ui.click("▣");
    EXPECT_TRUE(lib.app.now_playing_open);
    ui.frame();
    EXPECT_TRUE(ui.shows("NOW PLAYING"));
    EXPECT_TRUE(ui.shows("panel ♪"));      // nothing played: the placeholder and no text
    EXPECT_FALSE(ui.shows("panel progress"));

    lib.app.play_track(lib.index_of("Alpha"));
    lib.app.transport.position = Duration{30, 0};
    lib.app.transport.duration = Duration{120, 0};
    ui.frame();
    EXPECT_TRUE(ui.shows("panel Alpha"));
    EXPECT_FALSE(ui.shows("panel "));  // an empty album has no line
    const auto progress = ui.find("panel progress");
    ASSERT_TRUE(progress);
    EXPECT_NEAR(progress->max.x - progress->min.x, 228.0f * 0.25f, 0.5f);
    lib.app.play_track(lib.index_of("Beta"));
    ui.frame();
    EXPECT_TRUE(ui.shows("panel An Album"));

    ui.click("close panel");
    EXPECT_FALSE(lib.app.now_playing_open);
    ui.frame();
    EXPECT_FALSE(ui.shows("NOW PLAYING"));
}
