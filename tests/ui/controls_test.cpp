// The transport bar and the "NOW PLAYING" panel through the headless harness:
// the buttons act at once on the engine and the transport state.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "ui/controls.h"
#include "ui/harness.h"
#include "ui/style.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;

namespace {

using Library = tolvaren::testing::TestApp;

int count_seeks(const std::vector<EngineCommand>& commands) {
    int n = 0;
    for (const auto& c : commands) n += std::holds_alternative<cmd::Seek>(c);
    return n;
}

// The x of a slider's handle as drawn in the last frame: the centre of its
// outline, the one shape in the slider's colour of the outline. NaN when
// none was drawn inside the rectangle.
float handle_x(ImVec2 min, ImVec2 max) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    const ImDrawData* dd = ImGui::GetDrawData();
    for (int n = 0; dd != nullptr && n < dd->CmdListsCount; ++n)
        for (const ImDrawVert& v : dd->CmdLists[n]->VtxBuffer)
            if (v.col == widget_look::kInactive.stroke_colour && v.pos.x >= min.x - 2.0f && v.pos.x <= max.x + 2.0f &&
                v.pos.y >= min.y - 2.0f && v.pos.y <= max.y + 2.0f) {
                lo = std::min(lo, v.pos.x);
                hi = std::max(hi, v.pos.x);
            }
    return lo <= hi ? (lo + hi) * 0.5f : std::numeric_limits<float>::quiet_NaN();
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
    const auto title = ui.find("panel Alpha");
    const auto progress = ui.find("panel progress");
    ASSERT_TRUE(title && progress);
    EXPECT_NEAR(progress->max.x - progress->min.x, 228.0f * 0.25f, 0.5f);
    // An empty album has no line: under the title only the artist is drawn,
    // and the progress bar follows right after it.
    EXPECT_EQ(ui.chars_in(ImVec2(title->min.x, title->max.y), ImVec2(title->max.x, progress->min.y)), U"Artist");
    const float gap_without_album = progress->min.y - title->max.y;
    lib.app.play_track(lib.index_of("Beta"));
    ui.frame();
    const auto title_b = ui.find("panel Beta");
    const auto progress_b = ui.find("panel progress");
    ASSERT_TRUE(title_b && progress_b);
    EXPECT_EQ(ui.chars_in(ImVec2(title_b->min.x, title_b->max.y), ImVec2(title_b->max.x, progress_b->min.y)),
              U"ArtistAnAlbum");
    EXPECT_NEAR(progress_b->min.y - title_b->max.y, gap_without_album + 12.0f, 0.5f);  // 1 px + the 11-px line

    ui.click("close panel");
    EXPECT_FALSE(lib.app.now_playing_open);
    ui.frame();
    EXPECT_FALSE(ui.shows("NOW PLAYING"));
}

TEST(NowPlaying, CoverThumbnailOpensThePanelAndTheToggleClosesIt) {
    Library lib({{"Alpha", "Artist", "Album"}});
    UiHarness ui(lib.app);
    lib.app.play_track(0);
    ui.frame();  // the cover load for this track starts (and finds no file)
    lib.app.cover.texture = Texture{reinterpret_cast<ImTextureID>(intptr_t{7}), 40, 20};
    ui.frame();
    ASSERT_TRUE(ui.shows("cover"));
    EXPECT_FALSE(ui.shows("NOW PLAYING"));

    ui.click("cover");
    EXPECT_TRUE(ui.shows("NOW PLAYING"));
    EXPECT_TRUE(ui.shows("panel cover"));
    ui.click("cover");  // opens, never closes
    EXPECT_TRUE(ui.shows("NOW PLAYING"));
    ui.click("▣");
    EXPECT_FALSE(ui.shows("NOW PLAYING"));
    EXPECT_FALSE(lib.app.now_playing_open);
}

TEST(Transport, ZeroDurationCountsAsOneSecond) {
    // A track whose length is not known yet: the seek range and the panel's
    // bar run over one second, so neither divides by zero.
    struct Case {
        Duration position;
        float fraction;  // of the seek range and of the panel's bar
        const char* elapsed;
    };
    const Case cases[] = {
        {Duration{0, 0}, 0.0f, "00:00"},
        {Duration{0, 500'000'000}, 0.5f, "00:00"},
        {Duration{1, 0}, 1.0f, "00:01"},
        {Duration{90, 0}, 1.0f, "01:30"},
    };
    Library lib({{"Alpha", "a", "x"}});
    UiHarness ui(lib.app);
    lib.app.play_track(0);
    lib.app.now_playing_open = true;
    for (const Case& c : cases) {
        lib.app.transport.duration = Duration{0, 0};
        lib.app.transport.position = c.position;
        ui.frames(2);
        EXPECT_TRUE(ui.shows("elapsed " + std::string(c.elapsed))) << c.elapsed;
        EXPECT_TRUE(ui.shows("total 00:00")) << c.elapsed;
        const auto seek = ui.find("##seek");
        ASSERT_TRUE(seek);
        const float radius = (seek->max.y - seek->min.y) / 2.5f;
        const float left = seek->min.x + radius, right = seek->max.x - radius;
        EXPECT_NEAR(handle_x(seek->min, seek->max), left + c.fraction * (right - left), 1.0f) << c.elapsed;
        const auto progress = ui.find("panel progress");
        ASSERT_TRUE(progress);
        EXPECT_NEAR(progress->max.x - progress->min.x, 228.0f * c.fraction, 0.5f) << c.elapsed;
    }
    EXPECT_EQ(lib.commands().size(), 1u);  // the play; no seek came of it
}

// The bar's note: under the current track's title in place of the artist
// while its time lasts, then gone; with no track, on its own.
TEST(Transport, NoteShowsForItsTimeInPlaceOfTheArtist) {
    using namespace std::chrono_literals;
    Library lib({{"Alpha", "Some Artist", "x"}});
    UiHarness ui(lib.app);
    // Whether the left section drew the artist (a space draws no glyph).
    auto shows_artist = [&] {
        const auto left = ui.find("left section");
        return left && ui.chars_in(left->min, left->max).find(U"SomeArtist") != std::u32string::npos;
    };
    show_note(lib.app.transport, "File not found");
    ui.frame();
    EXPECT_TRUE(ui.shows("note File not found"));

    lib.app.play_track(0);
    lib.commands();
    const auto now = std::chrono::steady_clock::now();
    show_note(lib.app.transport, "Cannot play: file not found", 3s, now);
    EXPECT_EQ(note_shown(lib.app.transport, now + 2s), "Cannot play: file not found");
    EXPECT_EQ(note_shown(lib.app.transport, now + 3s), std::nullopt);
    ui.frame();
    EXPECT_FALSE(ui.shows("note File not found"));  // replaced
    const auto note = ui.find("note Cannot play: file not found");
    const auto title = ui.find("bar Alpha");
    ASSERT_TRUE(note && title);
    EXPECT_GT(note->min.y, title->min.y);
    EXPECT_FALSE(shows_artist());

    // Its time over (set here as if shown ten seconds ago), the artist is back.
    show_note(lib.app.transport, "Cannot play: file not found", 3s, now - 10s);
    ui.frame();
    EXPECT_FALSE(ui.shows("note Cannot play: file not found"));
    EXPECT_TRUE(shows_artist());

    // clear_note takes away only the note it names.
    show_note(lib.app.transport, "A", kNoteUntilCleared);
    clear_note(lib.app.transport, "B");
    EXPECT_EQ(note_shown(lib.app.transport), "A");
    clear_note(lib.app.transport, "A");
    EXPECT_EQ(note_shown(lib.app.transport), std::nullopt);
}
