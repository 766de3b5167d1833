// The window headless at its size (sidebar, track list, transport bar): one
// Library-view frame with 100,000 tracks of mixed scripts against one with
// 100; a playlist of 5,000 entries shown and reordered by a drag (the
// database write and the reload included); one keystroke in the search field
// (refilter and the frames that show it); the font atlas build at start;
// scrolling through a library of CJK texts (the worst frame).
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/app.h"
#include "bench_library.h"
#include "support/temp_dir.h"
#include "ui/fonts.h"
#include "ui/harness.h"

using namespace tolvaren;

namespace {

struct Corpus {
    tolvaren::testing::TempDir dir;
    std::filesystem::path file;
    Corpus(size_t n, Scripts scripts) : file(dir / "library.db") { fill_library(file, n, scripts); }
};

// The Library frame and the atlas are measured on tags of mixed scripts;
// the playlist and the search on the common corpus the other benchmarks use.
Corpus& corpus(size_t n, Scripts scripts) {
    if (scripts == Scripts::Common) {
        static Corpus common_big(100'000, Scripts::Common);
        return common_big;
    }
    if (n == 100) {
        static Corpus mixed_small(100, Scripts::Mixed);
        return mixed_small;
    }
    static Corpus mixed_big(100'000, Scripts::Mixed);
    return mixed_big;
}

App open_app(size_t n, Scripts scripts = Scripts::Mixed) {
    return App(std::move(LibraryDb::open(corpus(n, scripts).file).value()), AudioEngine::detached().first);
}

// range(0): tracks; range(1): 1 for tags of mixed scripts, 0 for the common corpus.
void BM_LibraryFrame(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    App app = open_app(n, state.range(1) != 0 ? Scripts::Mixed : Scripts::Common);
    tolvaren::testing::UiHarness ui(app);
    ui.move(ImVec2(500.0f, 300.0f));  // the pointer over a row: hover painting included
    ui.frames(3);
    for (auto _ : state) ui.frame();
    state.counters["tracks"] = static_cast<double>(app.tracks().size());
    state.counters["items_shown"] = static_cast<double>(ui.items().size());
}
BENCHMARK(BM_LibraryFrame)->Args({100, 1})->Args({100'000, 1})->Args({100'000, 0})->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)->ReportAggregatesOnly();

// A 100,000-track library with a 5,000-entry playlist "Long" shown, a track
// of it playing.
struct PlaylistCase {
    App app = open_app(100'000, Scripts::Common);
    int64_t playlist = 0;
    PlaylistCase() {
        sqlite3_exec(app.db.handle(),
                     "DELETE FROM playlists; BEGIN; INSERT INTO playlists (name) VALUES ('Long');"
                     "INSERT INTO playlist_tracks (playlist_id, track_id, position) "
                     "SELECT (SELECT max(id) FROM playlists), id, id FROM tracks WHERE id <= 5000; COMMIT;",
                     nullptr, nullptr, nullptr);
        app = open_app(100'000, Scripts::Common);
        playlist = app.playlists.at(0).id;
        app.view = View::Playlist;
        app.selected_playlist = playlist;
        app.play_track(*app.library.index_of_id(10));
    }
};

void BM_PlaylistFrame5000(benchmark::State& state) {
    PlaylistCase c;
    tolvaren::testing::UiHarness ui(c.app);
    ui.move(ImVec2(500.0f, 300.0f));
    ui.frames(3);
    for (auto _ : state) ui.frame();
    state.counters["entries"] = static_cast<double>(c.app.playlist_tracks.size());
}
BENCHMARK(BM_PlaylistFrame5000)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly();

// What a finished drag costs: the move in the database (one transaction over
// the entries between the two places) and the shown playlist read back.
// Alternates a short and a long move; wall time.
void BM_PlaylistReorder5000(benchmark::State& state) {
    PlaylistCase c;
    c.app.load_playlist();
    size_t n = 0;
    for (auto _ : state) {
        const bool long_move = (n++ % 2) == 0;
        c.app.apply_track_action(long_move ? TrackAction(act::Move{0, 4999}) : TrackAction(act::Move{2500, 2498}));
    }
    state.counters["entries"] = static_cast<double>(c.app.playlist_tracks.size());
}
BENCHMARK(BM_PlaylistReorder5000)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
    ->ReportAggregatesOnly();

// One keystroke: the character typed, its frame (the field changes, refilter
// runs) and the next frame, alternating with erasing it again. After "" the
// "e" matches about half the library (rows shown); after "n" the "e" matches
// nothing, so every key is scanned to its end.
void BM_TypeOneCharacter100k(benchmark::State& state, const char* before) {
    App app = open_app(100'000, Scripts::Common);
    tolvaren::testing::UiHarness ui(app);
    ui.frame();
    ui.click("Search tracks, artists, albums…");
    if (*before != 0) ui.type(before);
    size_t shown = 0;
    bool erase = false;
    for (auto _ : state) {
        if (erase) ui.key(ImGuiKey_Backspace);  // press frame + release frame
        else {
            ui.type("e");
            ui.frame();
            shown = app.visible().size();
        }
        erase = !erase;
    }
    state.counters["visible_after_e"] = static_cast<double>(shown);
}
BENCHMARK_CAPTURE(BM_TypeOneCharacter100k, many_match, "")
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_CAPTURE(BM_TypeOneCharacter100k, none_match, "n")
    ->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// Finding the font files, collecting the library's characters and building
// the atlas, as at start-up.
void BM_FontAtlasBuild100k(benchmark::State& state) {
    App app = open_app(100'000);
    ImGuiContext* ctx = ImGui::CreateContext();
    for (auto _ : state) {
        app.note_font_texts();
        setup_fonts();
        benchmark::DoNotOptimize(ImGui::GetIO().Fonts->TexHeight);
    }
    state.counters["atlas_h"] = static_cast<double>(ImGui::GetIO().Fonts->TexHeight);
    state.counters["atlas_w"] = static_cast<double>(ImGui::GetIO().Fonts->TexWidth);
    double glyphs = 0;
    for (ImFont* f : ImGui::GetIO().Fonts->Fonts) glyphs += f->Glyphs.Size;
    state.counters["glyphs"] = glyphs;
    shutdown_fonts();
    ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_FontAtlasBuild100k)->Unit(benchmark::kMillisecond)->Repetitions(3)->Iterations(3)
    ->ReportAggregatesOnly();

// Scrolling through 600 tracks holding ~7,000 distinct CJK ideographs, a
// few rows a frame, top to bottom and back: each frame brings new
// characters, whose glyphs are made as they are drawn, and the atlas fills
// and makes room now and then. Reports the worst frame and how often the
// atlas made room.
constexpr int kScrollNotches = 800;  // 600 rows of 42 px, ~62 px a notch: down and up again

void BM_ScrollCjkLibrary(benchmark::State& state) {
    tolvaren::testing::TempDir dir;
    fill_cjk_library(dir / "library.db");
    App app(std::move(LibraryDb::open(dir / "library.db").value()), AudioEngine::detached().first);
    tolvaren::testing::UiHarness ui(app);
    const auto first = std::chrono::steady_clock::now();
    ui.move(ImVec2(600.0f, 300.0f));  // the first screen: its glyphs are made
    const std::chrono::duration<double, std::milli> first_frame = std::chrono::steady_clock::now() - first;
    double worst = 0.0;
    int frames = 0, drops = 0, notch = 0;
    for (auto _ : state) {
        // A notch down (five lines) for the first half, up for the second; the
        // scroll lands in the frame after the one that takes the wheel.
        const float wheel = notch++ < kScrollNotches / 2 ? -1.0f : 1.0f;
        for (int i = 0; i < 2; ++i) {
            ui.io().MouseWheel = i == 0 ? wheel : 0.0f;
            const auto start = std::chrono::steady_clock::now();
            ui.frame();
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            worst = std::max(worst, took.count());
            drops += fonts_lacked_room() ? 1 : 0;
            ++frames;
        }
    }
    state.counters["first_frame_ms"] = first_frame.count();
    state.counters["worst_frame_ms"] = worst;
    state.counters["frames"] = frames;
    state.counters["atlas_full"] = drops;
}
BENCHMARK(BM_ScrollCjkLibrary)->Unit(benchmark::kMillisecond)->Iterations(kScrollNotches);

}  // namespace

BENCHMARK_MAIN();
