// Playback speed on SDL's disk driver (output to /dev/null):
//  - from a Play to the first non-silent sample the device callback hands to
//    the device, per format (stop, open and probe, first decode, next callback),
//    and for an MP3 from a resting (closed) device;
//  - CPU of the whole process while the engine plays an MP3, and while it
//    has nothing to play.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "audio/engine.h"
#include "audio/player.h"
#include "support/temp_dir.h"

using namespace tolvaren;
using namespace std::chrono_literals;

namespace {

struct Fixtures {
    tolvaren::testing::TempDir dir;
    Fixtures() {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
        for (const char* name : {"a.mp3", "a.flac", "a.m4a"}) {
            // 30 s of a chord at 44.1 kHz stereo (the device runs at 48 kHz: resampled).
            std::string cmd =
                "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
                "'aevalsrc=0.2*sin(2*PI*220*t)+0.1*sin(2*PI*331*t)+0.05*sin(2*PI*1763*t):s=44100:d=30' -ac 2 '" +
                (dir / name).string() + "'";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    // SDL's audio runs for the whole benchmark process, as in the program.
    static AudioLibrary audio;
    return f;
}

// One Play timed to its first audible sample (stopping what plays first when
// `stop_first`); false after reporting a file that cannot be opened.
bool time_play_to_sound(Player& player, const std::filesystem::path& file, benchmark::State& state, bool stop_first) {
    player.arm_audible_probe();
    const auto start = std::chrono::steady_clock::now();
    if (stop_first) player.stop();
    auto source = Source::open(file, player.format());
    if (!source) {
        state.SkipWithError(source.error().c_str());
        return false;
    }
    player.append(std::move(*source));
    player.set_paused(false);
    while (!player.audible_since()) std::this_thread::sleep_for(200us);
    state.SetIterationTime(std::chrono::duration<double>(*player.audible_since() - start).count());
    return true;
}

void BM_PlayToFirstSound(benchmark::State& state, const char* name) {
    const auto file = fixtures().dir / name;
    auto output = AudioOutput::open_default();
    if (!output) {
        state.SkipWithError(output.error().c_str());
        return;
    }
    auto player = Player::create(*output);
    for (auto _ : state) {
        if (!time_play_to_sound(*player, file, state, true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(rand() % 40));  // land anywhere in a device period
    }
}
BENCHMARK_CAPTURE(BM_PlayToFirstSound, mp3, "a.mp3")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);
BENCHMARK_CAPTURE(BM_PlayToFirstSound, flac, "a.flac")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);
BENCHMARK_CAPTURE(BM_PlayToFirstSound, m4a, "a.m4a")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

// The same from a resting device (closed after two silent seconds): the
// Play opens it again before the first sound.
void BM_PlayFromRestToFirstSound(benchmark::State& state) {
    const auto file = fixtures().dir / "a.mp3";
    auto output = AudioOutput::open_default();
    if (!output) {
        state.SkipWithError(output.error().c_str());
        return;
    }
    auto player = Player::create(*output);
    for (auto _ : state) {
        state.PauseTiming();
        player->stop();
        while (!player->resting()) {
            player->rest();
            std::this_thread::sleep_for(50ms);
        }
        state.ResumeTiming();
        if (!time_play_to_sound(*player, file, state, false)) return;
    }
}
BENCHMARK(BM_PlayFromRestToFirstSound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs each iteration for 5 s, the engine's events drained, and reports the
// process's CPU time over wall time; then shuts the engine down.
void measure_cpu(benchmark::State& state, AudioEngine& engine, std::thread& audio) {
    double cpu = 0.0, wall = 0.0;
    for (auto _ : state) {
        const double cpu0 = process_cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        for (auto e = engine.events.try_recv(); e.has_value(); e = engine.events.try_recv()) {
        }
        cpu += process_cpu_seconds() - cpu0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    engine.commands.send(cmd::Shutdown{});
    audio.join();
    state.counters["cpu_percent_of_one_core"] = 100.0 * cpu / wall;
}

// The real engine thread plays an MP3; the figure is the process's CPU time
// over wall time while it plays (this thread only sleeps).
void BM_PlayingMp3Cpu(benchmark::State& state) {
    const auto file = fixtures().dir / "a.mp3";
    auto [engine, ends] = AudioEngine::detached();
    std::thread audio(run_engine, std::move(ends.commands), std::move(ends.events), LoudnessReader{});
    engine.commands.send(cmd::Play{file, Duration{}, 1});
    std::this_thread::sleep_for(500ms);  // past the start-up decode
    measure_cpu(state, engine, audio);
}
BENCHMARK(BM_PlayingMp3Cpu)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

// The engine with nothing to play (after a track has played out): the
// process's CPU time over wall time, SDL's device thread included.
void BM_IdleEngineCpu(benchmark::State& state) {
    const auto file = fixtures().dir / "a.mp3";
    auto [engine, ends] = AudioEngine::detached();
    std::thread audio(run_engine, std::move(ends.commands), std::move(ends.events), LoudnessReader{});
    engine.commands.send(cmd::Play{file, Duration{}, 1});
    std::this_thread::sleep_for(300ms);
    engine.commands.send(cmd::Seek{Duration{30, 0}});  // to the end: it plays out at once
    std::this_thread::sleep_for(3s);  // past the fade and any grace before the device rests
    measure_cpu(state, engine, audio);
}
BENCHMARK(BM_IdleEngineCpu)->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
