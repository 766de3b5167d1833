// Import speed: a corpus folder imported into an empty library the way the
// program does it (the scanner thread, the frame update's drain every 16 ms,
// the database), beside a bare TagLib read loop over the same tree.
//   import_bench CORPUS_DIR [RUNS]
// Prints medians in seconds and the longest frame drain in milliseconds.
// bench/import_vs_mpd.sh runs it beside mpd.
#include <taglib/audioproperties.h>
#include <taglib/fileref.h>
#include <taglib/tag.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "app/app.h"
#include "bench_stats.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace tolvaren;
using tolvaren::bench::median;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct ImportRun {
    double seconds = 0;
    double worst_frame_ms = 0;      // wall clock, preemption by other processes included
    double worst_frame_cpu_ms = 0;  // the UI thread's own CPU time
    size_t frames = 0;
    size_t slow_frames = 0;  // frames over 16 ms (wall clock)
    size_t tracks = 0;
};

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

ImportRun import_once(const fs::path& corpus) {
    tolvaren::testing::TempDir tmp;
    ImportRun run;
    const auto t0 = Clock::now();
    App app(std::move(LibraryDb::open(tmp / "library.db").value()), AudioEngine::detached().first);
    app.start_scan({corpus});
    // The frame loop draws every 16 ms while a scan runs.
    while (app.scanning) {
        const auto frame = Clock::now();
        const double cpu0 = thread_cpu_ms();
        app.drain_scan();
        const double wall_ms = seconds_since(frame) * 1000.0;
        run.worst_frame_ms = std::max(run.worst_frame_ms, wall_ms);
        run.worst_frame_cpu_ms = std::max(run.worst_frame_cpu_ms, thread_cpu_ms() - cpu0);
        ++run.frames;
        if (wall_ms > 16.0) ++run.slow_frames;
        if (app.scanning) std::this_thread::sleep_until(frame + std::chrono::milliseconds(16));
    }
    run.seconds = seconds_since(t0);
    run.tracks = app.tracks().size();
    return run;
}

// What a minimal importer does: FileRef on every file, read the tag and length.
size_t taglib_loop(const fs::path& corpus) {
    size_t read = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(corpus, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        TagLib::FileRef f(it->path().c_str(), true, TagLib::AudioProperties::Average);
        if (f.isNull() || f.tag() == nullptr) continue;
        volatile size_t sink = f.tag()->title().size() + f.tag()->artist().size() + f.tag()->album().size();
        (void)sink;
        if (f.audioProperties() != nullptr) (void)f.audioProperties()->lengthInMilliseconds();
        ++read;
    }
    return read;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: import_bench CORPUS_DIR [RUNS]\n");
        return 2;
    }
    const fs::path corpus = argv[1];
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    (void)taglib_loop(corpus);  // warm the page cache
    std::vector<double> ours, loop;
    double worst_frame = 0, worst_cpu = 0;
    size_t tracks = 0, loop_files = 0, frames = 0, slow = 0;
    for (int i = 0; i < runs; ++i) {
        const ImportRun r = import_once(corpus);
        ours.push_back(r.seconds);
        worst_frame = std::max(worst_frame, r.worst_frame_ms);
        worst_cpu = std::max(worst_cpu, r.worst_frame_cpu_ms);
        frames += r.frames;
        slow += r.slow_frames;
        tracks = r.tracks;
        const auto t0 = Clock::now();
        loop_files = taglib_loop(corpus);
        loop.push_back(seconds_since(t0));
    }
    const double o = median(ours), l = median(loop);
    std::printf("tracks %zu (taglib loop read %zu files), runs %d\n", tracks, loop_files, runs);
    std::printf("import %.3f s\n", o);
    std::printf("taglib_loop %.3f s\n", l);
    std::printf("import/taglib_loop %.2f (bar <= 2.5)\n", o / l);
    std::printf("worst_frame_drain %.2f ms wall, %.2f ms CPU (bar <= 16); %zu of %zu frames over 16 ms\n",
                worst_frame, worst_cpu, slow, frames);
    return 0;
}
