// The desktop's media controls as App sees them, with the service's ends
// held by the test: each command does what the transport bar's button does,
// and the state goes out only when it changed or the position jumped.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "ui/harness.h"

using namespace tolvaren;
using tolvaren::testing::UiHarness;
namespace media = platform::media;

namespace {

using Library = tolvaren::testing::TestApp;

// The service's side of App's media channels.
struct FakeService {
    // The test keeps the sending end here and the receiving end sits in app.media, with the
    // reverse for the updates. Destroying a FakeService therefore drops both of its ends at once,
    // which is how a service that ends is played out.
    Sender<platform::MediaCommand> commands;
    Receiver<platform::MediaUpdate> updates;

    // Both channels are made in the call to the private constructor, so that each arrives there as
    // a whole and can be split between this object and the App.
    explicit FakeService(App& app) : FakeService(app, make_channel<platform::MediaCommand>(),
                                                 make_channel<platform::MediaUpdate>()) {}

    // Drains without waiting and stops at the first try_recv that has no value, so a result holds
    // only the updates sent since the previous call. Call it once just to discard what the setup
    // caused.
    std::vector<platform::MediaUpdate> received() {
        std::vector<platform::MediaUpdate> out;
        for (auto r = updates.try_recv(); r.has_value(); r = updates.try_recv()) out.push_back(std::move(r.value()));
        return out;
    }

private:
    FakeService(App& app, Channel<platform::MediaCommand> c, Channel<platform::MediaUpdate> u)
        : commands(std::move(c.tx)), updates(std::move(u.rx)) {
        // Replaces whatever controls the App held before. Each FakeService must be made before the
        // frame whose updates are to be seen.
        app.media = platform::MediaControls{"test", std::move(u.tx), std::move(c.rx)};
    }
};

// What the engine was told, in short ("Play Beta", "Seek 30", "SetVolume 50").
std::vector<std::string> sent(Library& lib) {
    std::vector<std::string> out;
    // Taking the commands also empties them, so a result covers only what came since the last
    // lib.commands(). Command kinds not named below are skipped without a trace.
    for (const EngineCommand& c : lib.commands()) {
        if (auto* p = std::get_if<cmd::Play>(&c)) {
            // Play carries a path and no title, so the title is found by matching the library's
            // paths. A Play for a file outside the library adds nothing to the list.
            for (const TrackView t : lib.app.tracks())
                if (t.fs_path() == p->path) out.push_back("Play " + std::string(t.title));
        } else if (std::holds_alternative<cmd::Pause>(c)) {
            out.push_back("Pause");
        } else if (std::holds_alternative<cmd::Resume>(c)) {
            out.push_back("Resume");
        } else if (auto* s = std::get_if<cmd::Seek>(&c)) {
            // Whole seconds only: two seeks that differ by a fraction of a second look the same
            // here.
            out.push_back("Seek " + std::to_string(s->position.secs));
        } else if (auto* v = std::get_if<cmd::SetVolume>(&c)) {
            // Rounded rather than cut, so a volume whose float value falls just below a whole
            // percent still gives that percent.
            out.push_back("SetVolume " + std::to_string(std::lround(v->volume * 100)));
        }
    }
    return out;
}

using Strings = std::vector<std::string>;

// Beta stands in the middle, so it has a track on either side for next and previous. The 100 s
// lengths are what the seek cases count against.
std::vector<tolvaren::testing::TrackRow> three() {
    return {{"Alpha", "a", "x", 100}, {"Beta", "b", "y", 100}, {"Gamma", "c", "z", 100}};
}

// A library playing Beta at 10 s.
void play_beta(Library& lib) {
    lib.app.play_track(lib.index_of("Beta"));
    // The position is written straight into the transport, so no Seek goes to the engine. The
    // commands are then discarded, which keeps "Play Beta" out of what the tests compare.
    lib.app.transport.position = Duration{10, 0};
    lib.commands();
}

}  // namespace

// A command from the desktop and the bar's button for it, each on its own
// library in the same state, leave the same engine commands and transport.
TEST(MediaControls, CommandsActAsTheBarButtons) {
    struct Case {
        const char* button;  // the bar's label
        platform::MediaCommand command;
        // The state the player is brought to before the command, needed because PlayPause has a
        // different button and effect in each.
        PlayState from;
    };
    const Case cases[] = {
        {"⏸", media::PlayPause{}, PlayState::Playing},
        {"▶", media::PlayPause{}, PlayState::Paused},
        {"▶", media::Play{}, PlayState::Paused},
        {"⏸", media::Pause{}, PlayState::Playing},
        {"⏭", media::Next{}, PlayState::Playing},
        {"⏮", media::Previous{}, PlayState::Paused},
        {"⇄", media::SetShuffle{true}, PlayState::Playing},
        {"↻", media::SetLoop{platform::MediaLoop::Playlist}, PlayState::Playing},
    };
    for (const Case& c : cases) {
        // Builds everything anew on each call, so the click and the desktop command start from
        // equal states and neither sees the other's effects.
        auto run = [&](bool by_bus) {
            Library lib(three());
            UiHarness ui(lib.app);
            FakeService bus(lib.app);
            play_beta(lib);
            if (c.from == PlayState::Paused) toggle_pause(lib.app.transport, lib.app.engine.commands);
            ui.frames(2);
            // Throws away the setup's commands, such as the one from toggle_pause, so only the
            // action under test is compared.
            lib.commands();
            if (by_bus) {
                (void)bus.commands.send(c.command);
                ui.frame();
            } else {
                ui.click(c.button);
            }
            const Transport& t = lib.app.transport;
            // The check below reads this tuple by index: 0 is the engine commands, 4 shuffle and 5
            // repeat. Adding or moving an element means changing those indices.
            return std::tuple(sent(lib), t.current, t.playing, t.position, t.shuffle, t.repeat);
        };
        const auto by_button = run(false);
        EXPECT_EQ(run(true), by_button) << c.button;
        // Equal results would also come from two paths that both do nothing. At least one engine
        // command, shuffle on or a repeat mode other than Off must therefore show that the button
        // acted.
        EXPECT_FALSE(std::get<0>(by_button).empty() && std::get<4>(by_button) == false &&
                     std::get<5>(by_button) == RepeatMode::Off)
            << c.button << ": the button did nothing";
    }
}

TEST(MediaControls, CommandsWithoutAButton) {
    struct Case {
        const char* name;
        platform::MediaCommand command;
        // Extra setup after Beta has started; an empty function means none and is skipped.
        std::function<void(Library&)> before;
        Strings commands;
        PlayState state;
        uint64_t position_secs;
    };
    // Offsets and positions are in microseconds and start from Beta at 10 s of 100 s: 20'000'000
    // leads to 30 s, -60'000'000 stops at 0, and 95'000'000 would reach 105 s, so Gamma starts
    // instead. The first number of SetPosition is only a marker that the loop swaps for a real
    // track id.
    const Case cases[] = {
        {"Play while playing", media::Play{}, {}, {}, PlayState::Playing, 10},
        {"Pause while paused", media::Pause{},
         [](Library& lib) { toggle_pause(lib.app.transport, lib.app.engine.commands); }, {}, PlayState::Paused, 10},
        // Stop pauses and rewinds; there is no stopped engine to start again from.
        {"Stop", media::Stop{}, {}, {"Pause", "Seek 0"}, PlayState::Paused, 0},
        {"Seek forward", media::Seek{20'000'000}, {}, {"Seek 30"}, PlayState::Playing, 30},
        {"Seek before the start", media::Seek{-60'000'000}, {}, {"Seek 0"}, PlayState::Playing, 0},
        {"Seek past the end", media::Seek{95'000'000}, {}, {"Play Gamma"}, PlayState::Playing, 0},
        // Offsets at the ends of the range: no wrap-around to the other side.
        {"Seek by the largest offset", media::Seek{std::numeric_limits<int64_t>::max()}, {}, {"Play Gamma"},
         PlayState::Playing, 0},
        {"Seek by the smallest offset", media::Seek{std::numeric_limits<int64_t>::min()}, {}, {"Seek 0"},
         PlayState::Playing, 0},
        {"SetPosition", media::SetPosition{0, 30'000'000}, {}, {"Seek 30"}, PlayState::Playing, 30},
        {"SetPosition past the end", media::SetPosition{0, 101'000'000}, {}, {}, PlayState::Playing, 10},
        {"SetPosition of another track", media::SetPosition{-1, 30'000'000}, {}, {}, PlayState::Playing, 10},
        {"Volume above 1", media::SetVolume{1.7}, {}, {"SetVolume 100"}, PlayState::Playing, 10},
        {"Volume", media::SetVolume{0.5}, {}, {"SetVolume 50"}, PlayState::Playing, 10},
    };
    for (const Case& c : cases) {
        Library lib(three());
        UiHarness ui(lib.app);
        FakeService bus(lib.app);
        play_beta(lib);
        // Must come before the commands are emptied below, or the setup's own pause would count as
        // a result.
        if (c.before) c.before(lib);
        ui.frame();
        lib.commands();
        // A copy, because the case is const and the ids exist only once this case's library has
        // been built.
        platform::MediaCommand command = c.command;
        // Positions name the track the client saw: Beta's id, or Alpha's for "another".
        if (auto* p = std::get_if<media::SetPosition>(&command))
            p->track_id = lib.id_of(p->track_id < 0 ? "Alpha" : "Beta");
        (void)bus.commands.send(command);
        ui.frame();
        EXPECT_EQ(sent(lib), c.commands) << c.name;
        EXPECT_EQ(lib.app.transport.playing, c.state) << c.name;
        EXPECT_EQ(lib.app.transport.position.secs, c.position_secs) << c.name;
    }
}

TEST(MediaControls, LoopRaiseQuitAndAStoppedPlayer) {
    Library lib(three());
    UiHarness ui(lib.app);
    FakeService bus(lib.app);
    ui.frame();
    // Nothing started: play, next and seek have nothing to act on.
    for (platform::MediaCommand c : {platform::MediaCommand{media::PlayPause{}}, platform::MediaCommand{media::Play{}},
                                     platform::MediaCommand{media::Next{}}, platform::MediaCommand{media::Seek{5}},
                                     platform::MediaCommand{media::Stop{}}})
        (void)bus.commands.send(c);
    ui.frame();
    EXPECT_TRUE(sent(lib).empty());
    EXPECT_EQ(lib.app.transport.playing, PlayState::Stopped);

    // Each mode differs from the one before it, so a SetLoop that was ignored would fail its
    // check.
    const std::pair<platform::MediaLoop, RepeatMode> loops[] = {{platform::MediaLoop::Track, RepeatMode::One},
                                                                {platform::MediaLoop::Playlist, RepeatMode::All},
                                                                {platform::MediaLoop::None, RepeatMode::Off}};
    for (const auto& [loop, repeat] : loops) {
        (void)bus.commands.send(media::SetLoop{loop});
        ui.frame();
        EXPECT_EQ(lib.app.transport.repeat, repeat);
    }
    // Raise and quit only set flags on the App. Raise goes first so that the test can show it
    // leaves the close flag alone.
    EXPECT_FALSE(lib.app.window_requests.raise || lib.app.window_requests.close);
    (void)bus.commands.send(media::Raise{});
    ui.frame();
    EXPECT_TRUE(lib.app.window_requests.raise);
    EXPECT_FALSE(lib.app.window_requests.close);
    (void)bus.commands.send(media::Quit{});
    ui.frame();
    EXPECT_TRUE(lib.app.window_requests.close);
}

TEST(MediaControls, StateGoesOutWhenItChanges) {
    Library lib(three());
    UiHarness ui(lib.app);
    FakeService bus(lib.app);
    ui.frame();
    auto got = bus.received();
    ASSERT_EQ(got.size(), 1u);  // the first frame says how things are
    EXPECT_EQ(got[0].state.status, platform::MediaStatus::Stopped);
    EXPECT_FALSE(got[0].state.track);
    EXPECT_FALSE(got[0].state.can_play || got[0].state.can_go_next || got[0].state.can_seek);
    ui.frames(3);
    EXPECT_TRUE(bus.received().empty());

    // A track starts: its metadata and what the buttons can do.
    lib.app.play_track(lib.index_of("Beta"));
    ui.frame();
    got = bus.received();
    // An ASSERT, since the lines after it index got[0]. Status, track and abilities all change in
    // this frame and must arrive as one update.
    ASSERT_EQ(got.size(), 1u);
    // Refers into got, so it must not be used once got is assigned again further down.
    const platform::MediaState& s = got[0].state;
    EXPECT_EQ(s.status, platform::MediaStatus::Playing);
    ASSERT_TRUE(s.track);
    EXPECT_EQ(s.track->id, lib.id_of("Beta"));
    EXPECT_EQ(s.track->title, "Beta");
    EXPECT_EQ(s.track->artist, "b");
    EXPECT_EQ(s.track->album, "y");
    EXPECT_EQ(s.track->length_us, 100'000'000);
    EXPECT_TRUE(s.can_go_next && s.can_go_previous && s.can_play && s.can_pause && s.can_seek);
    EXPECT_FALSE(got[0].seeked);

    // Reports that follow the clock change nothing the desktop cannot work out.
    const uint64_t serial = lib.app.transport.play_serial;
    (void)lib.engine.events.send(ev::Progress{Duration::from_millis(200), Duration{100, 0}, serial});
    // The report moves the position from 0 to just 0.2 s, as ordinary playback would.
    ui.frame();
    EXPECT_TRUE(bus.received().empty());

    // A jump is a seek.
    (void)lib.engine.events.send(ev::Progress{Duration{50, 0}, Duration{100, 0}, serial});
    ui.frame();
    got = bus.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].seeked);
    EXPECT_EQ(got[0].state.position_us, 50'000'000);

    // Volume, shuffle and repeat from the bar go out too.
    ui.click("⇄");
    // A click runs frames of its own and may bring more than one update, so the last one is
    // checked.
    got = bus.received();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.back().state.shuffle);
    ui.click("↻");
    got = bus.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state.loop, platform::MediaLoop::Playlist);

    // The last track with repeat off: nothing next. Then the order runs out.
    lib.app.transport.shuffle = false;
    // Undoes the two clicks above: with shuffle or repeat still on, Gamma need not be the end of
    // the order.
    lib.app.transport.repeat = RepeatMode::Off;
    lib.app.play_track(lib.index_of("Gamma"));
    ui.frame();
    got = bus.received();
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(got.back().state.can_go_next);
    (void)lib.engine.events.send(ev::Finished{lib.app.transport.play_serial});
    ui.frame();
    got = bus.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].state.status, platform::MediaStatus::Stopped);
    EXPECT_FALSE(got[0].state.can_play || got[0].state.can_seek);
}

TEST(MediaControls, ASeekBarDragIsOneSeek) {
    Library lib(three());
    UiHarness ui(lib.app);
    FakeService bus(lib.app);
    lib.app.play_track(lib.index_of("Alpha"));
    // No engine report sets the length here, so it is given by hand and the bar has a 100 s scale.
    lib.app.transport.duration = Duration{100, 0};
    ui.frames(2);
    // Discards the updates from the track's start, leaving only those the drag causes.
    bus.received();
    const auto seek = ui.find("##seek");
    ASSERT_TRUE(seek);
    const float y = (seek->min.y + seek->max.y) * 0.5f;
    // The mouse button stays down through the six steps, and nothing may go out until it is
    // released.
    ui.drag_to(ImVec2(seek->min.x + 5.0f, y), ImVec2((seek->min.x + seek->max.x) * 0.5f, y), 6);
    EXPECT_TRUE(bus.received().empty());
    ui.release();
    const auto got = bus.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].seeked);
    // Half of the bar is about 50 s; the 40 s bound leaves room for the bar's exact geometry.
    EXPECT_GT(got[0].state.position_us, 40'000'000);
}

TEST(MediaControls, AServiceThatEndsIsDropped) {
    Library lib(three());
    UiHarness ui(lib.app);
    {
        FakeService bus(lib.app);
        ui.frame();
    }
    // With both of the service's ends gone, this frame must notice it and clear app.media.
    ui.frame();
    EXPECT_FALSE(lib.app.media.has_value());
    // A new track changes the state, which would be sent if a service were still there.
    lib.app.play_track(0);
    ui.frame();  // nothing to send to, nothing goes wrong
}
