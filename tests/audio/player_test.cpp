// The player on SDL's disk driver with generated files.
#include "audio/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

#include "audio/audio_support.h"
#include "platform/thread_priority.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace std::chrono_literals;
using tolvaren::testing::TempDir;

namespace {

struct Device {
    AudioOutput output;
    Player player;
};

Device open_device(const TempDir& dir) {
    tolvaren::testing::use_disk_output(dir / "out.raw");
    auto output = AudioOutput::open_default();
    EXPECT_TRUE(output.has_value()) << output.error();
    auto player = Player::create(*output);
    EXPECT_TRUE(player.has_value());
    return Device{std::move(*output), std::move(*player)};
}

// Keeps the player fed for `d`, the way the engine does.
void play_for(Player& player, std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        player.refill();
        std::this_thread::sleep_for(20ms);
    }
}

TEST(Source, RejectsWhatItCannotPlayAndProbesContentNotNames) {
    TempDir dir;
    std::ofstream(dir / "garbage.mp3") << std::string(20000, 'x');
    std::ofstream(dir / "empty.flac");
    tolvaren::testing::make_audio(dir / "real.flac", 0.3);
    std::filesystem::copy_file(dir / "real.flac", dir / "flac-named.mp3");
    std::filesystem::create_directory(dir / "folder.mp3");

    for (const char* bad : {"missing.mp3", "garbage.mp3", "empty.flac", "folder.mp3"})
        EXPECT_FALSE(Source::open(dir / bad, kFallbackFormat).has_value()) << bad;
    auto misnamed = Source::open(dir / "flac-named.mp3", kFallbackFormat);
    ASSERT_TRUE(misnamed.has_value()) << misnamed.error();
    ASSERT_TRUE(misnamed->total().has_value());
    EXPECT_NEAR(misnamed->total()->as_secs_f64(), 0.3, 0.01);
}

// Silence up to 2.5 s, then a tone. After a seek to 2.0 s while paused, the tone
// must reach the device 0.5 s after resuming: a seek that lands early (Ogg
// Vorbis lands up to a second early) or late shows as a wrong delay.
TEST(Player, SeekLandsOnTheExactSample) {
    TempDir dir;
    const std::string onset = "aevalsrc=if(gte(t\\,2.5)\\,0.25*sin(2*PI*440*t)\\,0):sample_rate=44100";
    const char* files[] = {"t.wav", "t.flac", "t.ogg", "t.mp3", "t.m4a", "t.opus"};
    for (const char* name : files) tolvaren::testing::make_audio(dir / name, 4.0, "", onset);

    Device dev = open_device(dir);
    for (const char* name : files) {
        SCOPED_TRACE(name);
        auto source = Source::open(dir / name, dev.player.format());
        ASSERT_TRUE(source.has_value()) << source.error();
        dev.player.set_paused(true);
        dev.player.append(std::move(*source));
        ASSERT_TRUE(dev.player.seek(Duration::from_millis(2000)));
        EXPECT_NEAR(dev.player.position().as_secs_f64(), 2.0, 0.005);
        dev.player.arm_audible_probe();
        auto resumed = std::chrono::steady_clock::now();
        dev.player.set_paused(false);
        play_for(dev.player, 800ms);
        auto heard = dev.player.audible_since();
        ASSERT_TRUE(heard.has_value());
        EXPECT_NEAR(std::chrono::duration<double>(*heard - resumed).count(), 0.5, 0.06);
        EXPECT_NEAR(dev.player.position().as_secs_f64(), 2.8, 0.1);
        dev.player.stop();
        play_for(dev.player, 50ms);  // the stop's fade-out plays
    }
}

// Pausing, resuming, seeking and stopping fade the sound instead of cutting
// it mid-wave: no step between two output samples is larger than the tone's
// own steepest one (a cut of this tone steps by up to 1/8).
TEST(Player, PauseResumeSeekAndStopNeverClick) {
    TempDir dir;
    tolvaren::testing::make_audio(dir / "tone.wav", 6.0);
    OutputFormat format;
    {
        Device dev = open_device(dir);
        format = dev.player.format();
        auto source = Source::open(dir / "tone.wav", format);
        ASSERT_TRUE(source.has_value()) << source.error();
        dev.player.append(std::move(*source));
        play_for(dev.player, 300ms);
        dev.player.set_paused(true);
        play_for(dev.player, 200ms);
        dev.player.set_paused(false);
        play_for(dev.player, 300ms);
        ASSERT_TRUE(dev.player.seek(Duration::from_millis(3013)));
        play_for(dev.player, 300ms);
        ASSERT_TRUE(dev.player.seek(Duration::from_millis(1007)));  // at once, while the last fade-in runs
        play_for(dev.player, 300ms);
        dev.player.stop();
        play_for(dev.player, 200ms);
    }  // the output is closed (Windows lets nobody read it while it is open)

    tolvaren::testing::Samples out = tolvaren::testing::read_output(dir / "out.raw");
    out.channels = format.channels;
    out.rate = format.rate;
    ASSERT_GT(out.frames(), size_t(out.rate));
    auto steepest = [&](size_t from, size_t to) {
        float most = 0.0f;
        for (size_t i = from + 1; i < std::min(to, out.frames()); ++i)
            most = std::max(most, std::fabs(out.data[i * out.channels] - out.data[(i - 1) * out.channels]));
        return most;
    };
    // The tone alone, well inside its first stretch of playing (which begins
    // once the file is open: the first open in a process loads the decoders,
    // a while on a busy machine, and the device plays silence meanwhile).
    const size_t rate = static_cast<size_t>(out.rate);
    size_t first = 0;
    while (first < out.frames() && std::fabs(out.data[first * out.channels]) < 1e-4f) ++first;
    const float own = steepest(first + rate / 10, first + rate / 4);
    ASSERT_GT(own, 0.005f);
    EXPECT_LE(steepest(0, out.frames()), own * 1.05f + 0.001f);
    // Each operation was heard: the output fell silent twice (pause, stop).
    EXPECT_LT(out.peak(out.frames() - rate / 10, out.frames()), 1e-6f);
}

TEST(Player, SeeksOutsideTheTrackEndItOrFail) {
    TempDir dir;
    tolvaren::testing::make_audio(dir / "a.ogg", 1.0);
    Device dev = open_device(dir);
    EXPECT_FALSE(dev.player.seek(Duration{1, 0}));  // nothing loaded
    EXPECT_TRUE(dev.player.empty());

    dev.player.append(std::move(*Source::open(dir / "a.ogg", dev.player.format())));
    EXPECT_FALSE(dev.player.empty());
    dev.player.seek(Duration{UINT64_MAX, 999'999'999});
    play_for(dev.player, 300ms);
    EXPECT_TRUE(dev.player.empty());
    EXPECT_LE(dev.player.position().as_secs_f64(), 1.01);
}

#ifdef __linux__
// The scheduling policy of each of this process's threads: field 41 of its
// line in /proc (the fields after the name, which is in parentheses, start at 3).
std::vector<int> thread_policies() {
    std::vector<int> policies;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string line;
        std::getline(in, line);
        const auto name_end = line.rfind(')');
        if (name_end == std::string::npos) continue;
        std::istringstream fields(line.substr(name_end + 1));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i)
            if (i == 41) policies.push_back(std::stoi(field));
    }
    return policies;
}

long realtime_threads() {
    const std::vector<int> policies = thread_policies();
    return std::count(policies.begin(), policies.end(), SCHED_RR);
}

// The device's thread runs in the real-time class, so that a busy machine
// cannot hold it back past the moment the sound server needs the next
// samples; also the new thread of a device opened again after resting. No
// other thread is moved, and a thread that one in the real-time class
// starts begins as an ordinary one.
TEST(Player, DeviceThreadRunsInTheRealTimeClass) {
    bool allowed = false;
    int child_policy = -1;
    std::thread([&] {
        allowed = platform::make_current_thread_realtime().has_value();
        if (allowed) std::thread([&] { child_policy = sched_getscheduler(0); }).join();
    }).join();
    if (!allowed) GTEST_SKIP() << "this process may not use real-time scheduling here";
    EXPECT_EQ(child_policy, SCHED_OTHER);
    ASSERT_EQ(realtime_threads(), 0);

    TempDir dir;
    tolvaren::testing::make_audio(dir / "tone.wav", 0.5);
    Device dev = open_device(dir);
    auto source = Source::open(dir / "tone.wav", dev.player.format());
    ASSERT_TRUE(source.has_value()) << source.error();
    dev.player.append(std::move(*source));
    play_for(dev.player, 200ms);
    EXPECT_EQ(realtime_threads(), 1);

    // Played out and quiet for two seconds, the device rests (closed, its
    // thread gone); a new source opens it again.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!dev.player.resting() && std::chrono::steady_clock::now() < deadline) {
        play_for(dev.player, 100ms);
        dev.player.rest();
    }
    ASSERT_TRUE(dev.player.resting());
    EXPECT_EQ(realtime_threads(), 0);
    source = Source::open(dir / "tone.wav", dev.player.format());
    ASSERT_TRUE(source.has_value()) << source.error();
    dev.player.append(std::move(*source));
    play_for(dev.player, 200ms);
    EXPECT_EQ(realtime_threads(), 1);
}
#endif

}  // namespace
