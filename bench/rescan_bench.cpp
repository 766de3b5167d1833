// The scanner alone over an unchanged tree, with the stamps a first scan
// took: what a start-up rescan of an unchanged library costs its thread.
//   rescan_bench DIR [RUNS]
// Prints the first (reading) scan's time, then the median wall and CPU time
// of the rescans and how many files they read (0 for an unchanged tree), and
// what setting up the watch of the tree costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "library/scanner.h"
#include "platform/watch.h"

using namespace tolvaren;

namespace {

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: rescan_bench DIR [RUNS]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    using Clock = std::chrono::steady_clock;

    auto [tx, rx] = make_channel<ScanEvent>();
    const auto t0 = Clock::now();
    scan_folders({dir}, std::move(tx));
    KnownStamps known;
    size_t files = 0;
    for (auto m = rx.try_recv(); m.has_value(); m = rx.try_recv(), ++files)
        if (m.value().stamp) known.add(m.value().track.path, m.value().stamp->stamp);
    std::printf("first scan: %zu files in %.0f ms\n", files,
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    std::vector<double> wall, cpu;
    size_t read = 0;
    for (int i = 0; i < runs; ++i) {
        auto [tx2, rx2] = make_channel<ScanEvent>();
        const auto w0 = Clock::now();
        const double c0 = cpu_ms();
        scan_folders({dir}, std::move(tx2), known);
        cpu.push_back(cpu_ms() - c0);
        wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - w0).count());
        read = 0;
        for (auto m = rx2.try_recv(); m.has_value(); m = rx2.try_recv()) ++read;
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("rescan: %.1f ms wall, %.1f ms CPU (median of %d), %zu files read\n", wall[wall.size() / 2],
                cpu[cpu.size() / 2], runs, read);

    // The start-up's walk, which also watches every folder it lists.
    {
        auto watch = platform::FolderWatch::create();
        if (!watch) return 1;
        auto [tx3, rx3] = make_channel<ScanEvent>();
        const auto w0 = Clock::now();
        const double c0 = cpu_ms();
        scan_folders({dir}, std::move(tx3), known, &*watch);
        std::printf("rescan watching every folder: %.1f ms wall, %.1f ms CPU\n",
                    std::chrono::duration<double, std::milli>(Clock::now() - w0).count(), cpu_ms() - c0);
    }
    // A folder added while running: a walk of its own.
    auto watch = platform::FolderWatch::create();
    if (!watch) return 1;
    const auto w0 = Clock::now();
    const double c0 = cpu_ms();
    auto added = watch->add_tree(dir);
    std::printf("watch of a tree alone: %.1f ms wall, %.1f ms CPU%s\n",
                std::chrono::duration<double, std::milli>(Clock::now() - w0).count(), cpu_ms() - c0,
                added ? "" : " (failed)");
}
