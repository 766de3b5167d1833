// What loading a library costs, step by step, over an existing library.db:
//   load_bench DB [RUNS]
// Prints the median wall time of opening the database, reading and ordering
// its tracks (load_tracks) and building the in-memory index over them
// (LibraryIndex: search keys and the lookups by path and id), and the
// stamps a rescan skips unchanged files by (load_known_stamps).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_stats.h"
#include "library/database.h"
#include "library/file_stamps.h"
#include "library/library_index.h"

using namespace tolvaren;
using tolvaren::bench::median;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: load_bench DB [RUNS]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> open_ms, load_ms, index_ms, stamps_ms;
    size_t stamps = 0;
    size_t count = 0;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        auto db = LibraryDb::open(argv[1]);
        if (!db) {
            std::fprintf(stderr, "cannot open %s: %s\n", argv[1], db.error().message.c_str());
            return 1;
        }
        open_ms.push_back(ms_since(t));
        t = Clock::now();
        auto tracks = db->load_tracks();
        if (!tracks) return 1;
        load_ms.push_back(ms_since(t));
        count = tracks->size();
        t = Clock::now();
        LibraryIndex index(std::move(*tracks));
        index_ms.push_back(ms_since(t));
        t = Clock::now();
        auto known = load_known_stamps(*db, index, std::chrono::nanoseconds(0));
        stamps_ms.push_back(ms_since(t));
        stamps = known ? known->size() : 0;
    }
    std::printf("%zu tracks, median of %d: open %.1f ms, load_tracks %.1f ms, index %.1f ms, %zu stamps %.1f ms\n",
                count, runs, median(open_ms), median(load_ms), median(index_ms), stamps, median(stamps_ms));
}
