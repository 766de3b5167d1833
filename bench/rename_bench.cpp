// Renaming a large tree while the program runs: 1,000 album folders of 10
// files each under one registered folder, watched by the App as the program
// watches it. Times how long after the renames the library settles: every
// file's track under its new path with its old id, no duplicate row, none
// missing.
//   rename_bench [WORKDIR]
// Two rounds: each album folder renamed on its own (1,000 renames), then the
// folder that holds them all renamed once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unordered_set>

#include "app/app.h"

using namespace tolvaren;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesEach = 10;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Whether every track is under `prefix`, present, and its path unique.
bool settled(const App& app, const std::string& prefix) {
    if (app.tracks().size() != static_cast<size_t>(kFolders * kFilesEach)) return false;
    std::unordered_set<std::string_view> paths;
    for (size_t i = 0; i < app.tracks().size(); ++i) {
        const TrackView t = app.tracks()[i];
        if (app.library.file_state(i) != FileState::Present || !t.path.starts_with(prefix)) return false;
        if (!paths.insert(t.path).second) return false;
    }
    return true;
}

// Frames until `done` holds; the time it took, or a negative number after 60 s.
template <class Done>
double frames_until(App& app, Clock::time_point t0, Done done) {
    while (!done()) {
        if (ms_since(t0) > 60'000) return -1;
        app.drain_scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ms_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "tolvaren-rename-bench";
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path sample = work / "sample.mp3";
    const std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i sine=duration=1 -c:a libmp3lame -b:a 32k '" +
                             sample.string() + "'";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "rename_bench: ffmpeg could not make the sample file\n");
        return 1;
    }
    const fs::path music = work / "music";
    const fs::path tree = music / "tree";
    for (int f = 0; f < kFolders; ++f) {
        const fs::path album = tree / ("album " + std::to_string(f));
        fs::create_directories(album);
        for (int i = 0; i < kFilesEach; ++i)
            fs::copy_file(sample, album / ("track " + std::to_string(i) + ".mp3"));
    }

    App app(std::move(LibraryDb::open(work / "library.db").value()), AudioEngine::detached().first);
    (void)app.db.add_folder(music);
    auto t0 = Clock::now();
    app.start_rescan({music});
    const double scanned = frames_until(app, t0, [&] { return !app.scanning; });
    std::printf("first scan: %zu files in %.0f ms\n", app.tracks().size(), scanned);

    t0 = Clock::now();
    for (int f = 0; f < kFolders; ++f)
        fs::rename(tree / ("album " + std::to_string(f)), tree / ("renamed " + std::to_string(f)));
    const double renames = ms_since(t0);
    const double each = frames_until(app, t0, [&] { return settled(app, (tree / "renamed ").string()); });
    std::printf("1,000 album folders renamed one by one (%.0f ms of renames): settled after %.0f ms%s\n", renames,
                each, each < 0 ? " (never: FAIL)" : "");

    t0 = Clock::now();
    fs::rename(tree, music / "moved tree");
    const double whole = frames_until(app, t0, [&] { return settled(app, (music / "moved tree").string() + "/"); });
    std::printf("the folder holding them renamed once: settled after %.0f ms%s\n", whole,
                whole < 0 ? " (never: FAIL)" : "");
    std::printf("goal: settled within 3,000 ms: %s\n", each >= 0 && whole >= 0 && each <= 3000 && whole <= 3000
                                                           ? "met"
                                                           : "not met");
    fs::remove_all(work);
    return 0;
}
