// Starting tracks, the play order on App, and the handling of engine events.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.h"
#include "support/temp_dir.h"
#include "support/host.h"

using namespace tolvaren;
using tolvaren::testing::native;
using tolvaren::testing::TempDir;

namespace {

struct Harness {
    TempDir dir;
    AudioEngine::Ends ends;
    App app;

    explicit Harness(size_t n) : Harness(n, AudioEngine::detached()) {}

    // Every Play the App sent since the last call, as (path, serial).
    std::vector<std::pair<std::string, uint64_t>> plays() {
        std::vector<std::pair<std::string, uint64_t>> out;
        for (auto r = ends.commands.try_recv(); r.has_value(); r = ends.commands.try_recv())
            if (auto* p = std::get_if<cmd::Play>(&r.value())) out.emplace_back(p->path.string(), p->serial);
        return out;
    }
    // Every Prepare the frame's update sent since the last call, as paths ("" for none).
    std::vector<std::string> prepares() {
        app.prepare_next_track();
        std::vector<std::string> out;
        for (auto r = ends.commands.try_recv(); r.has_value(); r = ends.commands.try_recv())
            if (auto* p = std::get_if<cmd::Prepare>(&r.value())) out.push_back(p->path.string());
        return out;
    }
    void inject(EngineEvent e) {
        ends.events.send(std::move(e));
        app.drain_engine_events();
    }

private:
    Harness(size_t n, std::pair<AudioEngine, AudioEngine::Ends> engine)
        : ends(std::move(engine.second)), app(make_db(dir, n), std::move(engine.first)) {}
    static LibraryDb make_db(const TempDir& dir, size_t n) {
        LibraryDb db = std::move(LibraryDb::open(dir / "library.db").value());
        for (size_t i = 0; i < n; ++i)
            db.upsert_track(Track{native("/m/" + std::to_string(i)), "t", std::string("a").append(std::to_string(i)), "b",
                                  Duration{100 + i, 0}, 0})
                .value();
        return db;
    }
};

TEST(Playback, PlayTrackNumbersEachPlay) {
    Harness h(3);
    h.app.transport.position = Duration{50, 0};
    h.app.play_track(1);
    h.app.play_track(2);
    h.app.play_track(3);  // out of range: ignored
    EXPECT_EQ(h.plays(), (std::vector<std::pair<std::string, uint64_t>>{{"/m/1", 1}, {"/m/2", 2}}));
    EXPECT_EQ(h.app.transport.current, 2u);
    EXPECT_EQ(h.app.transport.playing, PlayState::Playing);
    EXPECT_TRUE(h.app.transport.position.is_zero());
}

TEST(Playback, EventsOfAnEarlierPlayAreDropped) {
    Harness h(4);
    h.app.play_track(0);
    h.app.play_track(2);
    h.plays();
    const uint64_t old = 1, now = 2;

    h.inject(ev::Progress{Duration{99, 0}, Duration{100, 0}, old});
    h.inject(ev::Finished{old});  // must not skip the track just started
    EXPECT_TRUE(h.plays().empty());
    EXPECT_EQ(h.app.transport.current, 2u);
    EXPECT_TRUE(h.app.transport.position.is_zero());

    h.inject(ev::Progress{Duration{5, 0}, Duration{102, 0}, now});
    EXPECT_EQ(h.app.transport.position, (Duration{5, 0}));
    EXPECT_EQ(h.app.transport.duration, (Duration{102, 0}));
    h.app.transport.seeking = true;
    h.inject(ev::Progress{Duration{6, 0}, Duration{102, 0}, now});
    EXPECT_EQ(h.app.transport.position, (Duration{5, 0}));
    h.app.transport.seeking = false;

    h.inject(ev::Finished{now});
    EXPECT_EQ(h.plays(), (std::vector<std::pair<std::string, uint64_t>>{{"/m/3", 3}}));
    EXPECT_EQ(h.app.transport.current, 3u);
}

// A track that cannot be played: one line, the bar shows it stopped at its
// own length (not the length and position of the track before) and says why
// for a moment; nothing else starts. The next track that plays takes the
// note away.
TEST(Playback, ErrorOfTheCurrentTrackStopsItAndTheBarSaysWhy) {
    Harness h(3);
    h.app.play_track(0);
    h.inject(ev::Progress{Duration{30, 0}, Duration{250, 0}, 1});
    h.app.play_track(1);
    h.plays();
    ::testing::internal::CaptureStderr();
    h.inject(ev::Error{"cannot open: /m/0", 1, "unrecognised format"});  // stale: logged only
    EXPECT_EQ(h.app.transport.playing, PlayState::Playing);
    EXPECT_FALSE(h.app.transport.note.has_value());
    h.inject(ev::Error{"cannot open: /m/1", 2, "file not found"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[audio] cannot open: /m/0 (unrecognised format)\n[audio] cannot open: /m/1 (file not found)\n");
    EXPECT_EQ(h.app.transport.playing, PlayState::Stopped);
    EXPECT_EQ(h.app.transport.current, 1u);
    EXPECT_TRUE(h.app.transport.position.is_zero());
    EXPECT_EQ(h.app.transport.duration, (Duration{101, 0}));  // /m/1's stored length
    EXPECT_TRUE(h.plays().empty());
    ASSERT_TRUE(h.app.transport.note.has_value());
    EXPECT_EQ(h.app.transport.note->text, "Cannot play: file not found");
    const auto left = h.app.transport.note->until - std::chrono::steady_clock::now();
    EXPECT_GT(left, std::chrono::seconds(1));
    EXPECT_LE(left, std::chrono::seconds(10));

    h.app.play_track(2);
    h.inject(ev::Progress{Duration{0, 100'000'000}, Duration{102, 0}, 3});
    EXPECT_FALSE(h.app.transport.note.has_value());
}

// The engine lost its output: the bar says so until it is back. A note set
// meanwhile by something else is not taken away by the output's return.
TEST(Playback, LostOutputShowsInTheBarUntilItIsBack) {
    Harness h(2);
    h.app.play_track(0);
    h.inject(ev::OutputLost{});
    ASSERT_TRUE(h.app.transport.note.has_value());
    EXPECT_EQ(h.app.transport.note->text, "Audio output lost: trying again");
    EXPECT_GT(h.app.transport.note->until - std::chrono::steady_clock::now(), std::chrono::hours(1));
    EXPECT_EQ(h.app.transport.playing, PlayState::Playing);
    h.inject(ev::OutputBack{});
    EXPECT_FALSE(h.app.transport.note.has_value());

    h.inject(ev::OutputLost{});
    h.app.transport.note->text = "File not found";
    h.inject(ev::OutputBack{});
    ASSERT_TRUE(h.app.transport.note.has_value());
    EXPECT_EQ(h.app.transport.note->text, "File not found");
}

TEST(Playback, TrackFinished) {
    struct Case {
        const char* what;
        std::optional<size_t> current;
        RepeatMode repeat;
        bool shuffle;
        std::string search;
        std::vector<std::string> plays;
        std::optional<size_t> current_after;
        PlayState state_after;
    };
    using R = RepeatMode;
    const Case cases[] = {
        {"next in order", 1, R::Off, false, "", {"/m/2"}, 2, PlayState::Playing},
        {"end of order stops", 3, R::Off, false, "", {}, 3, PlayState::Stopped},
        {"repeat all wraps", 3, R::All, false, "", {"/m/0"}, 0, PlayState::Playing},
        {"repeat one replays", 3, R::One, true, "", {"/m/3"}, 3, PlayState::Playing},
        {"repeat one, nothing started", std::nullopt, R::One, false, "", {}, std::nullopt, PlayState::Playing},
        {"search hid the current track", 1, R::All, false, "a3", {}, 1, PlayState::Stopped},
        {"shuffle with only the current track", 3, R::All, true, "a3", {}, 3, PlayState::Stopped},
        {"shuffle picks another track", 3, R::Off, true, "", {"?"}, std::nullopt, PlayState::Playing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(4);
        if (c.current) h.app.play_track(*c.current);
        h.plays();
        h.app.transport.repeat = c.repeat;
        h.app.transport.shuffle = c.shuffle;
        h.app.list.search = c.search;
        h.app.refilter();
        h.app.transport.playing = PlayState::Playing;
        h.app.transport.position = Duration{42, 0};
        h.inject(ev::Finished{h.app.transport.play_serial});
        auto plays = h.plays();
        ASSERT_EQ(plays.size(), c.plays.size());
        if (c.plays == std::vector<std::string>{"?"}) {
            EXPECT_NE(plays[0].first, "/m/3");
            EXPECT_NE(h.app.transport.current, 3u);
        } else {
            for (size_t i = 0; i < plays.size(); ++i) EXPECT_EQ(plays[i].first, c.plays[i]);
            EXPECT_EQ(h.app.transport.current, c.current_after);
        }
        if (!plays.empty()) {
            EXPECT_EQ(plays.back().second, h.app.transport.play_serial);  // a replay is a new Play too
            EXPECT_TRUE(h.app.transport.position.is_zero());
        } else {
            EXPECT_EQ(h.app.transport.position, (Duration{42, 0}));  // the last track stays shown
        }
        EXPECT_EQ(h.app.transport.playing, c.state_after);
    }
}

// A track that ends while the bar says Paused (the pause came as it ended):
// the next one is started and paused at once, so what is heard is what the
// bar and the media controls say.
TEST(Playback, TrackFinishedWhilePausedStartsTheNextOnePaused) {
    for (const RepeatMode repeat : {RepeatMode::One, RepeatMode::Off}) {
        SCOPED_TRACE(repeat == RepeatMode::One ? "repeat one" : "next in order");
        Harness h(2);
        h.app.play_track(0);
        h.app.transport.repeat = repeat;
        h.app.transport.playing = PlayState::Paused;
        while (h.ends.commands.try_recv().has_value()) {
        }
        h.inject(ev::Finished{h.app.transport.play_serial});
        std::vector<EngineCommand> sent;
        for (auto r = h.ends.commands.try_recv(); r.has_value(); r = h.ends.commands.try_recv())
            sent.push_back(std::move(r).value());
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_TRUE(std::holds_alternative<cmd::Play>(sent[0]));
        EXPECT_EQ(std::get<cmd::Play>(sent[0]).path.string(), repeat == RepeatMode::One ? "/m/0" : "/m/1");
        EXPECT_TRUE(std::holds_alternative<cmd::Pause>(sent[1]));
        EXPECT_EQ(h.app.transport.playing, PlayState::Paused);
        EXPECT_EQ(h.app.transport.current, repeat == RepeatMode::One ? 0u : 1u);
    }
}

TEST(Playback, PreviousFollowsTheLibraryOrderAndPosition) {
    Harness h(3);
    h.app.play_track(1);
    h.app.transport.position = Duration{3, 999'999'999};
    EXPECT_EQ(h.app.previous_index(), 0u);
    h.app.transport.position = Duration{4, 0};
    EXPECT_EQ(h.app.previous_index(), 1u);
    EXPECT_EQ(h.app.next_index(), 2u);
}

}  // namespace

namespace {

// on_exit only tells the audio thread to shut down: closing the window never
// waits for it (SDL's audio is stopped by the main thread afterwards).
TEST(Playback, OnExitSendsShutdownWithoutWaiting) {
    Harness h(1);
    const auto start = std::chrono::steady_clock::now();
    h.app.on_exit();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    auto c = h.ends.commands.try_recv();
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(std::holds_alternative<cmd::Shutdown>(c.value()));
}

}  // namespace

// The engine is told the track that follows, and told again whenever what
// decides it changes; when the engine reports that it reached that track,
// the App moves to it; a report about a track a later Play replaced is stale.
TEST(Playback, PreparesTheTrackThatFollowsAndMovesToItWhenHeard) {
    using V = std::vector<std::string>;
    Harness h(4);
    EXPECT_EQ(h.prepares(), V{});  // nothing plays
    h.app.play_track(0);
    EXPECT_EQ(h.prepares(), V{"/m/1"});
    EXPECT_EQ(h.prepares(), V{});  // unchanged: nothing sent
    h.app.transport.repeat = RepeatMode::One;
    EXPECT_EQ(h.prepares(), V{"/m/0"});
    h.app.transport.repeat = RepeatMode::Off;
    h.app.list.search = "a2";  // /m/1 leaves the list: /m/0 is not in it either, so nothing follows
    h.app.refilter();
    EXPECT_EQ(h.prepares(), V{""});
    h.app.list.search = "";
    h.app.refilter();
    EXPECT_EQ(h.prepares(), V{"/m/1"});
    h.app.transport.shuffle = true;
    const V picked = h.prepares();
    ASSERT_EQ(picked.size(), 1u);
    EXPECT_NE(picked[0], "/m/0");
    EXPECT_EQ(h.prepares(), V{});  // the shuffle's pick stays while it is a candidate
    h.app.transport.shuffle = false;
    EXPECT_EQ(h.prepares(), V{"/m/1"});
    h.plays();

    // The engine reached it: the App follows, from its start, and prepares the next.
    const uint64_t first = h.app.transport.play_serial;
    const uint64_t serial = h.app.transport.prepared->serial;
    h.app.transport.position = Duration{99, 0};
    h.inject(ev::Advanced{serial, first});
    EXPECT_EQ(h.app.transport.current, 1u);
    EXPECT_EQ(h.app.transport.play_serial, serial);
    EXPECT_TRUE(h.app.transport.position.is_zero());
    EXPECT_EQ(h.app.transport.duration, (Duration{101, 0}));
    EXPECT_EQ(h.app.transport.playing, PlayState::Playing);
    EXPECT_TRUE(h.plays().empty());  // no Play: the engine is already playing it
    EXPECT_EQ(h.prepares(), V{"/m/2"});

    // Repeat One came just as the engine reached /m/2: the replaced track is still recognised.
    const uint64_t reached = h.app.transport.prepared->serial;
    h.app.transport.repeat = RepeatMode::One;
    EXPECT_EQ(h.prepares(), V{"/m/1"});
    h.inject(ev::Advanced{reached, serial});
    EXPECT_EQ(h.app.transport.current, 2u);
    EXPECT_EQ(h.prepares(), V{"/m/2"});  // repeat One now: the same track again
    h.app.transport.repeat = RepeatMode::Off;
    EXPECT_EQ(h.prepares(), V{"/m/3"});

    // A Play came after the engine advanced: its late report changes nothing.
    const uint64_t stale = h.app.transport.prepared->serial;
    h.app.play_track(3);
    h.inject(ev::Advanced{stale, reached});
    EXPECT_EQ(h.app.transport.current, 3u);
    EXPECT_EQ(h.prepares(), V{""});  // the last track: nothing follows
    h.inject(ev::Finished{h.app.transport.play_serial});
    EXPECT_EQ(h.app.transport.playing, PlayState::Stopped);
    EXPECT_EQ(h.prepares(), V{});
}
