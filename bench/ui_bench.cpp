// The window headless at its size (sidebar, track list, transport bar): one
// Library-view frame with 100,000 tracks against one with 100; a playlist of
// 5,000 entries shown and reordered by a drag (the database write and the
// reload included); one keystroke in the search field (refilter and the
// frames that show it); the font atlas build at start.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <sqlite3.h>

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
    explicit Corpus(size_t n) : file(dir / "library.db") { fill_library(file, n); }
};

Corpus& corpus(size_t n) {
    static Corpus big(100'000);
    static Corpus small(100);
    return n == 100 ? small : big;
}

App open_app(size_t n) {
    return App(std::move(LibraryDb::open(corpus(n).file).value()), AudioEngine::detached().first);
}

void BM_LibraryFrame(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    App app = open_app(n);
    tolvaren::testing::UiHarness ui(app);
    ui.move(ImVec2(500.0f, 300.0f));  // the pointer over a row: hover painting included
    ui.frames(3);
    for (auto _ : state) ui.frame();
    state.counters["tracks"] = static_cast<double>(app.tracks().size());
    state.counters["items_shown"] = static_cast<double>(ui.items().size());
}
BENCHMARK(BM_LibraryFrame)->Arg(100)->Arg(100'000)->Unit(benchmark::kMicrosecond)->Repetitions(5)
    ->ReportAggregatesOnly();

// A 100,000-track library with a 5,000-entry playlist "Long" shown, a track
// of it playing.
struct PlaylistCase {
    App app = open_app(100'000);
    int64_t playlist = 0;
    PlaylistCase() {
        sqlite3_exec(app.db.handle(),
                     "DELETE FROM playlists; BEGIN; INSERT INTO playlists (name) VALUES ('Long');"
                     "INSERT INTO playlist_tracks (playlist_id, track_id, position) "
                     "SELECT (SELECT max(id) FROM playlists), id, id FROM tracks WHERE id <= 5000; COMMIT;",
                     nullptr, nullptr, nullptr);
        app = open_app(100'000);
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
    App app = open_app(100'000);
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

}  // namespace

BENCHMARK_MAIN();
