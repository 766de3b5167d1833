// The audio thread driven through its channels, on SDL's disk driver.
#include "audio/engine.h"

#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include "audio/audio_support.h"
#include "crafted.h"
#include "support/host.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace std::chrono_literals;
using tolvaren::testing::TempDir;
using tolvaren::testing::make_audio;
using tolvaren::testing::read_output;

namespace {

// The fixtures' sine amplitude: 1/8, spread from mono to stereo at -3 dB.
constexpr float kTone = 0.125f * 0.70710678f;

// run_engine on a thread of the test, with both channel ends held here.
class EngineRun {
public:
    explicit EngineRun(const std::filesystem::path& out, LoudnessReader loudness = {})
        : EngineRun(out, AudioEngine::detached(), std::move(loudness)) {}
    ~EngineRun() { shutdown(); }

    void send(EngineCommand c) { engine_.commands.send(std::move(c)); }
    void shutdown() {
        if (!thread_.joinable()) return;
        send(cmd::Shutdown{});
        thread_.join();
    }
    bool commands_accepted() { return engine_.commands.send(cmd::Pause{}); }

    // The next event within `timeout`.
    std::optional<EngineEvent> next(std::chrono::milliseconds timeout = 2000ms) {
        auto r = engine_.events.recv_timeout(timeout);
        if (!r.has_value()) return std::nullopt;
        return std::move(r).value();
    }
    // Waits for the next Progress, skipping nothing else.
    ev::Progress progress() {
        auto e = next();
        EXPECT_TRUE(e && std::holds_alternative<ev::Progress>(*e));
        return e && std::holds_alternative<ev::Progress>(*e) ? std::get<ev::Progress>(*e) : ev::Progress{};
    }
    // Every event during `d`.
    std::vector<EngineEvent> collect(std::chrono::milliseconds d) {
        std::vector<EngineEvent> out;
        auto end = std::chrono::steady_clock::now() + d;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return out;
            if (auto e = next(left)) out.push_back(std::move(*e));
        }
    }

private:
    EngineRun(const std::filesystem::path& out, std::pair<AudioEngine, AudioEngine::Ends> pair, LoudnessReader loudness)
        : engine_(std::move(pair.first)) {
        tolvaren::testing::use_disk_output(out);
        thread_ = std::thread(run_engine, std::move(pair.second.commands), std::move(pair.second.events),
                              std::move(loudness));
    }
    AudioEngine engine_;
    std::thread thread_;
};

// Classifies 20 ms windows of the output by level and returns the runs of at
// least 100 ms: 'L' full tone, 'H' half, '0' silence ('?' windows are ignored).
// The silence before the first Play is left out.
std::string level_runs(const tolvaren::testing::Samples& s, float full) {
    const size_t window = static_cast<size_t>(s.rate) / 50;
    std::string runs;
    char last = 0;
    int count = 0;
    auto close_run = [&] {
        if (count >= 5 && (runs.empty() || runs.back() != last)) runs.push_back(last);
    };
    for (size_t f = 0; f + window <= s.frames(); f += window) {
        float p = s.peak(f, f + window);
        char c = p < 1e-4f ? '0' : std::abs(p - full) < 0.1f * full ? 'L' : std::abs(p - full / 2) < 0.05f * full ? 'H' : '?';
        if (c == '?') continue;
        if (c != last) {
            close_run();
            last = c;
            count = 0;
        }
        ++count;
    }
    close_run();
    if (!runs.empty() && runs.front() == '0') runs.erase(0, 1);
    return runs;
}

// Waits for a Progress of track `serial` at `secs` or later (the device has
// played that much of it); false after ten seconds without one.
bool heard_until(EngineRun& engine, uint64_t serial, double secs) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto e = engine.next(1000ms);
        const auto* p = e ? std::get_if<ev::Progress>(&*e) : nullptr;
        if (p && p->serial == serial && p->position.as_secs_f64() >= secs) return true;
    }
    return false;
}

TEST(Engine, PlaysEveryScannedFormat) {
    TempDir dir;
    // Files without a length in their headers (only a guess from the bit rate)
    // report the library's length instead, here 2.5 s against the real 2.0 s.
    struct Case {
        const char* file;
        const char* args;
        double total;
    };
    const Case cases[] = {{"a.wav", "", 2.0},  {"a.flac", "", 2.0}, {"a.ogg", "", 2.0},
                          {"a.opus", "", 2.0}, {"a.mp3", "", 2.0},  {"a.mp2", "", 2.5},
                          {"a.m4a", "", 2.0},  {"a.aac", "", 2.5},  {"mpeg-audio.bin", "-f mp3", 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        make_audio(dir / c.file, 2.0, c.args);
        {
            EngineRun engine(dir / "out.raw");
            engine.send(cmd::SetVolume{1.0f});
            engine.send(cmd::Play{dir / c.file, Duration{2, 500'000'000}, 11});
            auto events = engine.collect(700ms);
            ASSERT_GE(events.size(), 4u);
            for (const auto& e : events) {
                ASSERT_TRUE(std::holds_alternative<ev::Progress>(e));
                const auto& p = std::get<ev::Progress>(e);
                EXPECT_EQ(p.serial, 11u);
                EXPECT_NEAR(p.duration.as_secs_f64(), c.total, 0.05);
            }
            EXPECT_GT(std::get<ev::Progress>(events.back()).position.as_secs_f64(), 0.3);
        }
        auto out = read_output(dir / "out.raw");
        // The tone at its pitch and level: a wrong rate or channel conversion shows here.
        const size_t from = out.frames() / 3, to = out.frames() * 9 / 10;
        ASSERT_GT(to, from + 4800);
        EXPECT_NEAR(out.frequency(from, to), 440.0, 8.0);
        EXPECT_NEAR(out.peak(from, to), kTone, 0.02);
    }
}

TEST(Engine, ReportsProgressThenFinishedOnceThenNothing) {
    TempDir dir;
    make_audio(dir / "a.flac", 1.0);
    EngineRun engine(dir / "out.raw");
    engine.send(cmd::Play{dir / "a.flac", Duration{9, 0}, 3});
    std::vector<ev::Progress> progress;
    for (;;) {
        auto e = engine.next();
        ASSERT_TRUE(e.has_value()) << "no Finished";
        if (auto* f = std::get_if<ev::Finished>(&*e)) {
            EXPECT_EQ(f->serial, 3u);
            break;
        }
        ASSERT_TRUE(std::holds_alternative<ev::Progress>(*e));
        progress.push_back(std::get<ev::Progress>(*e));
    }
    // About every 100 ms over one second; the file's own length wins over the library's.
    EXPECT_GE(progress.size(), 8u);
    EXPECT_LE(progress.size(), 13u);
    for (size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].position, progress[i - 1].position);
    EXPECT_NEAR(progress.back().position.as_secs_f64(), 1.0, 0.03);
    EXPECT_NEAR(progress.back().duration.as_secs_f64(), 1.0, 0.01);
    EXPECT_TRUE(engine.collect(300ms).empty());
    // The ended track is gone: a seek or resume brings back neither sound nor reports.
    engine.send(cmd::Seek{Duration::from_millis(200)});
    engine.send(cmd::Resume{});
    EXPECT_TRUE(engine.collect(300ms).empty());
    engine.shutdown();
    EXPECT_EQ(level_runs(read_output(dir / "out.raw"), kTone), "L0");
}

// Volume, pause and a Play while paused, read back from the device output.
TEST(Engine, VolumePauseAndPlayWhilePaused) {
    TempDir dir;
    make_audio(dir / "a.wav", 5.0);
    EngineRun engine(dir / "out.raw");
    engine.send(cmd::SetVolume{1.0f});
    engine.send(cmd::Play{dir / "a.wav", Duration{}, 1});
    engine.collect(400ms);
    engine.send(cmd::SetVolume{0.5f});
    engine.collect(400ms);

    engine.send(cmd::SetVolume{0.0f});
    auto muted = engine.collect(400ms);
    ASSERT_GE(muted.size(), 3u);
    EXPECT_GT(std::get<ev::Progress>(muted.back()).position.as_secs_f64() -
                  std::get<ev::Progress>(muted.front()).position.as_secs_f64(),
              0.15);  // silent, yet moving on

    engine.send(cmd::SetVolume{1.0f});
    engine.send(cmd::Pause{});
    auto paused = engine.collect(400ms);
    ASSERT_GE(paused.size(), 3u);
    EXPECT_EQ(std::get<ev::Progress>(paused.front()).position, std::get<ev::Progress>(paused.back()).position);

    engine.send(cmd::Play{dir / "a.wav", Duration{}, 2});  // while paused: starts audible
    engine.collect(400ms);
    engine.shutdown();

    auto out = read_output(dir / "out.raw");
    EXPECT_EQ(level_runs(out, kTone), "LH0L");
}

TEST(Engine, FailedPlayStopsThePreviousTrackAndReportsError) {
    TempDir dir;
    make_audio(dir / "a.wav", 5.0);
    std::ofstream(dir / "garbage.ogg") << std::string(5000, '\x5a');
    for (const char* bad : {"missing.mp3", "garbage.ogg"}) {
        SCOPED_TRACE(bad);
        {
            EngineRun engine(dir / "out.raw");
            engine.send(cmd::Play{dir / "a.wav", Duration{}, 1});
            ASSERT_TRUE(heard_until(engine, 1, 0.2));  // the first Play also loads FFmpeg
            engine.send(cmd::Play{dir / bad, Duration{}, 2});
            auto e = engine.next();
            // Reports already queued for the old track may come first.
            while (e && std::holds_alternative<ev::Progress>(*e)) e = engine.next();
            ASSERT_TRUE(e && std::holds_alternative<ev::Error>(*e));
            EXPECT_EQ(std::get<ev::Error>(*e).text, "cannot open: " + (dir / bad).string());
            EXPECT_EQ(std::get<ev::Error>(*e).serial, 2u);
            EXPECT_EQ(std::get<ev::Error>(*e).reason.starts_with("file not found"), bad == std::string("missing.mp3"))
                << std::get<ev::Error>(*e).reason;
            EXPECT_TRUE(engine.collect(400ms).empty());
        }
        auto out = read_output(dir / "out.raw");
        EXPECT_EQ(level_runs(out, kTone), "L0");
    }
}

TEST(Engine, WaitingCommandsApplyInOrderBeforeTheNextProgress) {
    TempDir dir;
    make_audio(dir / "a.ogg", 4.0);
    EngineRun engine(dir / "out.raw");
    // Nothing loaded: no effect, no event.
    engine.send(cmd::Pause{});
    engine.send(cmd::Resume{});
    engine.send(cmd::Seek{Duration{2, 0}});
    EXPECT_TRUE(engine.collect(300ms).empty());

    engine.send(cmd::Play{dir / "a.ogg", Duration{}, 1});
    engine.collect(300ms);
    engine.send(cmd::Seek{Duration{2, 0}});
    engine.send(cmd::SetVolume{0.0f});
    engine.send(cmd::Seek{Duration{3, 0}});
    auto p = engine.progress();
    EXPECT_GE(p.position.as_secs_f64(), 3.0);
    EXPECT_LT(p.position.as_secs_f64(), 3.15);
    engine.collect(300ms);
    engine.shutdown();
    EXPECT_FALSE(engine.commands_accepted());  // the thread has ended

    auto out = read_output(dir / "out.raw");
    EXPECT_EQ(level_runs(out, kTone), "L0");
}

TEST(Engine, SurvivesBadInput) {
    TempDir dir;
    make_audio(dir / "a.mp3", 3.0);
    make_audio(dir / "b.flac", 3.0);
    std::filesystem::copy_file(dir / "a.mp3", dir / "cut.mp3");
    std::filesystem::resize_file(dir / "cut.mp3", 4000);
    EngineRun engine(dir / "out.raw");
    for (float v : {NAN, -1.0f, INFINITY, 1e30f}) engine.send(cmd::SetVolume{v});

    auto finishes_soon = [&](uint64_t serial) {
        for (auto e = engine.next(1500ms); e; e = engine.next(1500ms))
            if (auto* f = std::get_if<ev::Finished>(&*e)) return f->serial == serial;
        return false;
    };
    engine.send(cmd::Play{dir / "cut.mp3", Duration{3, 0}, 1});  // truncated: ends early
    EXPECT_TRUE(finishes_soon(1));
    engine.send(cmd::Play{dir / "a.mp3", Duration{}, 2});
    engine.send(cmd::Seek{Duration{3600, 0}});  // past the end
    EXPECT_TRUE(finishes_soon(2));
    engine.send(cmd::Play{dir / "b.flac", Duration{}, 3});
    engine.progress();
    std::filesystem::resize_file(dir / "b.flac", 2000);  // rewritten while playing
    EXPECT_TRUE(finishes_soon(3));
    engine.send(cmd::Play{dir / "a.mp3", Duration{}, 4});
    engine.progress();
    std::filesystem::remove(dir / "a.mp3");  // deleted while playing: the open file plays on
    EXPECT_GT(engine.progress().position.as_secs_f64(), 0.0);
}

TEST(Engine, NoOutputDeviceEndsOnlyTheAudioThread) {
    tolvaren::testing::set_env("SDL_AUDIODRIVER", "no-such-driver");
    AudioLibrary audio;  // fails to start: no such driver
    EXPECT_NE(audio.error(), "");
    ::testing::internal::CaptureStderr();
    auto [engine, ends] = AudioEngine::detached();
    std::thread(run_engine, std::move(ends.commands), std::move(ends.events), LoudnessReader{}).join();
    EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind("no audio output device found: ", 0), 0u);
    EXPECT_TRUE(engine.events.try_recv().is_closed());

    // The production start: the thread ends the same way; sending stays harmless.
    ::testing::internal::CaptureStderr();
    AudioEngine started = AudioEngine::start();
    auto r = started.events.recv_timeout(5s);
    EXPECT_TRUE(r.is_closed());
    EXPECT_FALSE(started.commands.send(cmd::Play{"/nowhere.mp3", Duration{}, 1}));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("no audio output device found: "), std::string::npos);
}

}  // namespace

namespace {

// The most resident memory above the level at construction, sampled every
// millisecond while it lives (and from the kernel's own high-water mark).
class PeakMemory {
public:
    PeakMemory() : base_(resident()), base_max_(max_resident()) {
        sampler_ = std::thread([this] {
            while (!stop_.load()) {
                peak_ = std::max(peak_.load(), resident());
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~PeakMemory() { stop(); }
    void stop() {
        if (!sampler_.joinable()) return;
        stop_ = true;
        sampler_.join();
    }
    double extra_mib() {
        stop();
        const int64_t sampled = peak_.load() - base_;
        const int64_t kernel = max_resident() - base_max_;
        return static_cast<double>(std::max<int64_t>({sampled, kernel, 0})) / (1 << 20);
    }

private:
    static int64_t resident() { return tolvaren::testing::resident_bytes(); }
    static int64_t max_resident() { return tolvaren::testing::peak_resident_bytes(); }
    int64_t base_;
    int64_t base_max_;
    std::atomic<int64_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace

TEST(Engine, SampleRatesBeyondSenseAreRefusedAndPlayingStaysSmall) {
    TempDir dir;
    EngineRun engine(dir / "out.raw");
    // 13 KB of 8-bit samples whose header claims 1 Hz or 8 Hz: hours of
    // sound at the device's rate, once meant gigabytes in one conversion.
    for (uint32_t rate : {1u, 8u}) {
        const auto file = dir / ("rate" + std::to_string(rate) + ".wav");
        std::ofstream(file, std::ios::binary) << crafted::wav_file({}, rate, 13'000);
        PeakMemory peak;
        engine.send(cmd::Play{file, Duration{}, rate});
        auto e = engine.next();
        const double mib = peak.extra_mib();
        std::printf("[  memory  ] %-28s %6.1f MiB extra\n", file.filename().string().c_str(), mib);
        ASSERT_TRUE(e && std::holds_alternative<ev::Error>(*e)) << rate;
        EXPECT_EQ(std::get<ev::Error>(*e).text, "cannot open: " + file.string());
        EXPECT_LT(mib, 100.0);
    }
    // The lowest and highest rates accepted play, converted a slice at a time.
    for (uint32_t rate : {1000u, 768'000u}) {
        const auto file = dir / ("rate" + std::to_string(rate) + ".wav");
        std::ofstream(file, std::ios::binary) << crafted::wav_file({}, rate, rate * 2);
        PeakMemory peak;
        engine.send(cmd::Play{file, Duration{}, rate});
        const auto events = engine.collect(1500ms);
        const double mib = peak.extra_mib();
        std::printf("[  memory  ] %-28s %6.1f MiB extra\n", file.filename().string().c_str(), mib);
        ASSERT_FALSE(events.empty()) << rate;
        ASSERT_TRUE(std::holds_alternative<ev::Progress>(events.back())) << rate;
        EXPECT_GT(std::get<ev::Progress>(events.back()).position, (Duration{1, 0})) << rate;
        EXPECT_EQ(std::get<ev::Progress>(events.back()).duration, (Duration{2, 0})) << rate;
        EXPECT_LT(mib, 100.0);
    }
}

// The longest run of silent frames between the output's first and last sound.
size_t longest_inner_silence(const tolvaren::testing::Samples& s) {
    size_t first = s.frames(), last = 0;
    for (size_t f = 0; f < s.frames(); ++f) {
        if (std::fabs(s.data[f * s.channels]) > 1e-4f) {
            first = std::min(first, f);
            last = f;
        }
    }
    size_t longest = 0, run = 0;
    for (size_t f = first; f <= last && f < s.frames(); ++f) {
        run = std::fabs(s.data[f * s.channels]) < 1e-3f ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Every event until Finished (or two seconds of none).
std::vector<EngineEvent> until_finished(EngineRun& engine) {
    std::vector<EngineEvent> out;
    while (auto e = engine.next()) {
        out.push_back(std::move(*e));
        if (std::holds_alternative<ev::Finished>(out.back())) break;
    }
    return out;
}

// The events other than Progress, as text: "A2/1" an advance to 2 from 1, "F2" Finished 2.
std::string milestones(const std::vector<EngineEvent>& events) {
    std::ostringstream s;
    for (const auto& e : events) {
        if (auto* a = std::get_if<ev::Advanced>(&e)) s << 'A' << a->serial << '/' << a->previous << ' ';
        if (auto* f = std::get_if<ev::Finished>(&e)) s << 'F' << f->serial << ' ';
        if (auto* r = std::get_if<ev::Error>(&e)) s << 'E' << r->serial << ' ';
    }
    return s.str();
}

// A prepared track follows in the same stream: the engine reports the advance
// (and reports progress under the new serial), never a Finished in between,
// and the output has no silence at the join. Changing or dropping the
// prepared track, and seeking once it is already in the device's buffer,
// keep the order the last command asked for.
TEST(Engine, PreparedTrackFollowsWithoutAGap) {
    TempDir dir;
    make_audio(dir / "a.flac", 1.3);
    make_audio(dir / "b.mp3", 0.7, "", "sine=frequency=880:sample_rate=48000");
    make_audio(dir / "c.ogg", 0.6, "", "sine=frequency=660:sample_rate=22050");
    {
        EngineRun engine(dir / "out.raw");
        engine.send(cmd::Play{dir / "a.flac", Duration{}, 1});
        engine.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
        auto events = until_finished(engine);
        EXPECT_EQ(milestones(events), "A2/1 F2 ");
        // After the advance, progress is b's, from its start.
        bool advanced = false;
        for (const auto& e : events) {
            if (std::holds_alternative<ev::Advanced>(e)) advanced = true;
            if (auto* p = std::get_if<ev::Progress>(&e)) {
                EXPECT_EQ(p->serial, advanced ? 2u : 1u);
                if (advanced) {
                    EXPECT_LE(p->position.as_secs_f64(), 0.75);
                }
            }
        }
        ASSERT_TRUE(advanced);
        // b's own length (an MP3's, as FFmpeg reports it, counts its encoder padding).
        EXPECT_NEAR(std::get<ev::Progress>(events[events.size() - 2]).duration.as_secs_f64(), 0.7, 0.06);
    }
    auto out = read_output(dir / "out.raw");
    EXPECT_LE(longest_inner_silence(out), 2u);
    // a at 440 Hz, then b at 880 Hz, all 2 s of it.
    EXPECT_NEAR(out.frequency(4800, 48000), 440.0, 8.0);
    size_t last = out.frames();
    while (last > 0 && std::fabs(out.data[(last - 1) * out.channels]) < 1e-4f) --last;
    EXPECT_NEAR(out.frequency(last - 24000, last - 2400), 880.0, 10.0);

    struct Case {
        const char* name;
        std::function<void(EngineRun&)> steps;
        std::string events;
    };
    const Case cases[] = {
        {"replaced before the join",
         [&](EngineRun& e) {
             e.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
             e.collect(100ms);
             e.send(cmd::Prepare{dir / "c.ogg", Duration{}, 3});
         },
         "A3/1 F3 "},
        {"dropped", [&](EngineRun& e) {
             e.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
             e.collect(100ms);
             e.send(cmd::Prepare{});
         }, "F1 "},
        // With b already decoded behind a's last samples (under a second to go).
        {"replaced in the buffer",
         [&](EngineRun& e) {
             e.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
             e.collect(700ms);
             e.send(cmd::Prepare{dir / "c.ogg", Duration{}, 3});
         },
         "A3/1 F3 "},
        {"seek back with the next in the buffer",
         [&](EngineRun& e) {
             e.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
             e.collect(700ms);
             e.send(cmd::Seek{Duration::from_millis(200)});
         },
         "A2/1 F2 "},
        {"a new Play drops it",
         [&](EngineRun& e) {
             e.send(cmd::Prepare{dir / "b.mp3", Duration{}, 2});
             e.collect(100ms);
             e.send(cmd::Play{dir / "c.ogg", Duration{}, 4});
         },
         "F4 "},
        {"one that cannot be opened", [&](EngineRun& e) { e.send(cmd::Prepare{dir / "missing.flac", Duration{}, 2}); },
         "F1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRun engine(dir / "out.raw");
        engine.send(cmd::Play{dir / "a.flac", Duration{}, 1});
        c.steps(engine);
        EXPECT_EQ(milestones(until_finished(engine)), c.events);
        engine.shutdown();
        // A seek and a new Play fade the sound out and in (a few ms), a join
        // never does. Under ThreadSanitizer decoding runs many times slower
        // than the sound plays, so the device runs dry: the events are
        // checked there, the timing is not.
#ifndef __SANITIZE_THREAD__
        const bool fades = c.events == "F4 " || std::string(c.name).starts_with("seek");
        EXPECT_LE(longest_inner_silence(read_output(dir / "out.raw")), fades ? 480u : 2u);
#endif
    }
}

// The loudness gain: none plays as decoded; a track's gain applies from its
// first sample (also when prepared to follow) and changes at once on SetGain.
TEST(Engine, LoudnessGainPerTrackAndAtOnce) {
    TempDir dir;
    make_audio(dir / "a.wav", 1.0);
    make_audio(dir / "b.wav", 0.6);
    // Half the level for track gains, as decoded for album gains.
    auto reader = [](const std::filesystem::path&, GainKind kind) { return kind == GainKind::Track ? 0.5f : 1.0f; };
    {
        EngineRun engine(dir / "out.raw", reader);
        engine.send(cmd::SetVolume{1.0f});
        engine.send(cmd::Play{dir / "a.wav", Duration{}, 1, GainKind::None});
        // The first Play also loads FFmpeg, which on a busy machine can take
        // most of a second: the gain changes once a has been heard a while.
        ASSERT_TRUE(heard_until(engine, 1, 0.3));
        engine.send(cmd::SetGain{GainKind::Track});
        engine.send(cmd::Prepare{dir / "b.wav", Duration{}, 2, GainKind::Album});
        EXPECT_EQ(milestones(until_finished(engine)), "A2/1 F2 ");
        engine.send(cmd::Play{dir / "b.wav", Duration{}, 3, GainKind::Track});
        EXPECT_EQ(milestones(until_finished(engine)), "F3 ");
    }
    // The silences after each Finished last as long as this thread takes to
    // answer it: only the levels heard are compared.
    std::string levels = level_runs(read_output(dir / "out.raw"), kTone);
    std::erase(levels, '0');
    EXPECT_EQ(levels, "LHLH");
}

namespace {

// The lines of `text` that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Events until one of type E (or `timeout` without any event).
template <class E>
std::vector<EngineEvent> until(EngineRun& engine, std::chrono::milliseconds timeout = 3000ms) {
    std::vector<EngineEvent> out;
    while (auto e = engine.next(timeout)) {
        out.push_back(std::move(*e));
        if (std::holds_alternative<E>(out.back())) break;
    }
    return out;
}

}  // namespace

// A FLAC cut short plays up to the cut and ends there like a finished track:
// what follows it plays (prepared or not), and one line says so.
TEST(Engine, FileEndingEarlyEndsLikeAFinishedTrack) {
    TempDir dir;
    make_audio(dir / "cut.flac", 3.0, "", "anoisesrc=color=pink:sample_rate=44100:amplitude=0.2");
    std::filesystem::resize_file(dir / "cut.flac", std::filesystem::file_size(dir / "cut.flac") * 2 / 5);
    make_audio(dir / "b.wav", 0.5);
    for (const bool prepared : {false, true}) {
        SCOPED_TRACE(prepared ? "prepared next" : "alone");
        EngineRun engine(dir / "out.raw");
        ::testing::internal::CaptureStderr();
        engine.send(cmd::Play{dir / "cut.flac", Duration{}, 1});
        if (prepared) engine.send(cmd::Prepare{dir / "b.wav", Duration{}, 2});
        const auto events = until_finished(engine);
        engine.shutdown();
        const auto lines = lines_starting(::testing::internal::GetCapturedStderr(), "[audio] ");
        EXPECT_EQ(milestones(events), prepared ? "A2/1 F2 " : "F1 ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[audio] " + (dir / "cut.flac").string() + ": the file ends early, at 0:01 of 0:03", 0),
                  0u)
            << lines[0];
    }
}

// The output goes away while a track waits paused (the device rests, then
// cannot be opened again): the engine says so once, keeps the position, tries
// again every second, and plays on when the output is back.
TEST(Engine, OutputThatCannotBeReopenedIsRetriedUntilItReturns) {
    TempDir dir;
    make_audio(dir / "a.wav", 8.0);
    std::filesystem::create_directory(dir / "device");
    const auto out = dir / "device" / "out.raw";
    EngineRun engine(out);
    engine.send(cmd::SetVolume{1.0f});
    engine.send(cmd::Play{dir / "a.wav", Duration{}, 1});
    engine.collect(300ms);
    engine.send(cmd::Pause{});
    // Paused, the device rests after two seconds: the reports stop.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!engine.collect(400ms).empty()) ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    // The disk driver opens its file anew on each open: without its folder it cannot.
    std::filesystem::remove_all(dir / "device");

    ::testing::internal::CaptureStderr();
    engine.send(cmd::Resume{});
    auto lost = until<ev::OutputLost>(engine);
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(std::holds_alternative<ev::OutputLost>(lost.back()));
    // Lost, the position stands still while the retries fail.
    const auto during = engine.collect(2500ms);
    ASSERT_GE(during.size(), 5u);
    for (const auto& e : during) ASSERT_TRUE(std::holds_alternative<ev::Progress>(e));
    const Duration stood = std::get<ev::Progress>(during.front()).position;
    EXPECT_EQ(std::get<ev::Progress>(during.back()).position, stood);

    std::filesystem::create_directory(dir / "device");
    auto back = until<ev::OutputBack>(engine);
    ASSERT_FALSE(back.empty());
    ASSERT_TRUE(std::holds_alternative<ev::OutputBack>(back.back()));
    const auto after = engine.collect(600ms);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(std::get<ev::Progress>(after.back()).position.as_secs_f64(), stood.as_secs_f64() + 0.3);
    engine.shutdown();
    const auto lines = lines_starting(::testing::internal::GetCapturedStderr(), "[audio] ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[audio] output lost: ", 0), 0u);
    // The sound went on in the output opened again.
    auto samples = read_output(out);
    EXPECT_NEAR(samples.peak(0, samples.frames()), kTone, 0.02);
}

#ifndef _WIN32
// The output goes away while a track plays: here the disk driver's writes
// fail (the file may grow no more), which SDL takes for a device that went
// away. The engine says so, and plays on once the output opens again.
TEST(Engine, OutputThatGoesAwayWhilePlayingIsOpenedAgain) {
    TempDir dir;
    make_audio(dir / "a.wav", 8.0);
    const auto out = dir / "out.raw";
    EngineRun engine(out);
    engine.send(cmd::Play{dir / "a.wav", Duration{}, 1});
    engine.collect(500ms);
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
    rlimit normal{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
    rlimit low = normal;
    low.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(out) + 64 * 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
    auto lost = until<ev::OutputLost>(engine);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &normal), 0);
    ASSERT_FALSE(lost.empty());
    ASSERT_TRUE(std::holds_alternative<ev::OutputLost>(lost.back()));
    const auto back = until<ev::OutputBack>(engine);
    ASSERT_FALSE(back.empty());
    ASSERT_TRUE(std::holds_alternative<ev::OutputBack>(back.back()));
    const Duration at = engine.progress().position;
    const auto after = engine.collect(600ms);
    ASSERT_FALSE(after.empty());
    EXPECT_GT(std::get<ev::Progress>(after.back()).position.as_secs_f64(), at.as_secs_f64() + 0.3);
    EXPECT_LT(at.as_secs_f64(), 4.0);  // the track did not play on into nowhere while lost
}

// A Prepare whose file is slow to open (here a pipe whose writer comes late)
// while the device plays on into the track prepared before: the advance
// names the track heard, with its length, and the slow one follows it.
TEST(Engine, PrepareOpeningWhileTheDeviceMovesOnReportsTheTrackHeard) {
    TempDir dir;
    make_audio(dir / "a.wav", 0.4);
    make_audio(dir / "b.wav", 2.0, "", "sine=frequency=880:sample_rate=44100");
    make_audio(dir / "c.wav", 0.5, "", "sine=frequency=660:sample_rate=44100");
    ASSERT_EQ(::mkfifo((dir / "slow.wav").c_str(), 0600), 0);
    EngineRun engine(dir / "out.raw");
    engine.send(cmd::Play{dir / "a.wav", Duration{}, 1});
    engine.send(cmd::Prepare{dir / "b.wav", Duration{}, 2});
    engine.send(cmd::Prepare{dir / "slow.wav", Duration{}, 3});
    // The engine waits in the pipe's open; a (0.4 s) plays out into b meanwhile.
    std::this_thread::sleep_for(1500ms);
    std::thread writer([&] {
        std::ifstream in(dir / "c.wav", std::ios::binary);
        std::ofstream pipe(dir / "slow.wav", std::ios::binary);
        pipe << in.rdbuf();
    });
    const auto events = until_finished(engine);
    writer.join();
    EXPECT_EQ(milestones(events), "A2/1 A3/2 F3 ");
    // Between the two advances the reports are b's: its serial and its own length.
    int of_b = 0;
    uint64_t serial = 1;
    for (const auto& e : events) {
        if (auto* a = std::get_if<ev::Advanced>(&e)) serial = a->serial;
        auto* p = std::get_if<ev::Progress>(&e);
        if (p == nullptr) continue;
        EXPECT_EQ(p->serial, serial);
        if (serial == 2) {
            ++of_b;
            EXPECT_NEAR(p->duration.as_secs_f64(), 2.0, 0.01);
        }
    }
    EXPECT_GE(of_b, 5);
}
#endif
