// refilter and load_tracks over a 100,000-track library.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <random>

#include "app/app.h"
#include "bench_library.h"
#include "support/temp_dir.h"

using namespace tolvaren;

namespace {

struct Fixture {
    tolvaren::testing::TempDir dir;
    // Declared after `dir`, since members are initialised in declaration order and this path is
    // built from it.
    std::filesystem::path file = dir / "library.db";
    Fixture() { fill_library(file, 100'000); }
};

// The library is filled on the first call and then shared; both benchmarks call this before their
// timed loop, so the filling is not measured.
Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_LoadTracks100k(benchmark::State& state) {
    LibraryDb db = std::move(LibraryDb::open(fixture().file).value());
    for (auto _ : state) {
        auto tracks = db.load_tracks();
        benchmark::DoNotOptimize(tracks);
    }
}
BENCHMARK(BM_LoadTracks100k)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

double p95(const std::vector<double>& v) {
    std::vector<double> s(v);
    std::sort(s.begin(), s.end());
    // The rank is cut down, not interpolated: for 10 values 0.95 * 9 = 8.55 gives index 8, the
    // second largest. `v` must not be empty, or `size() - 1` wraps around.
    return s[static_cast<size_t>(0.95 * static_cast<double>(s.size() - 1))];
}

void BM_Refilter100k(benchmark::State& state, const char* search) {
    App app(std::move(LibraryDb::open(fixture().file).value()), AudioEngine::detached().first);
    for (auto _ : state) {
        app.list.search = search;
        app.refilter();
        benchmark::DoNotOptimize(app.visible().data());
    }
    state.counters["visible"] = static_cast<double>(app.visible().size());
}
// p95 is taken over the ten repetitions, each already an average of its iterations, so a single
// slow refilter is smoothed out.
BENCHMARK_CAPTURE(BM_Refilter100k, one_letter, "e")
    ->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_Refilter100k, five_letters, "night")
    ->Unit(benchmark::kMillisecond)->Repetitions(10)->ComputeStatistics("p95", p95)->ReportAggregatesOnly();

}  // namespace

BENCHMARK_MAIN();
