// Start-up to the first frame with a 100,000-track library, headless: open the
// database, load the library into App, build the font atlas (CPU side, as the
// window does before its first frame: the one-channel pixels it uploads), and
// lay out and render one frame.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include "app/app.h"
#include "bench_library.h"
#include "support/temp_dir.h"
#include "ui/fonts.h"

using namespace tolvaren;

namespace {

const std::filesystem::path& library_file() {
    static tolvaren::testing::TempDir dir;
    static const std::filesystem::path file = [] {
        auto f = dir / "library.db";
        fill_library(f, 100'000);
        return f;
    }();
    return file;
}

void BM_StartupToFirstFrame100k(benchmark::State& state) {
    const auto& file = library_file();
    for (auto _ : state) {
        ImGuiContext* ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1060, 680);
        io.DeltaTime = 1.0f / 60.0f;

        App app(std::move(LibraryDb::open(file).value()), AudioEngine::detached().first);
        app.note_font_texts();
        setup_fonts();
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
        benchmark::DoNotOptimize(pixels);

        ImGui::NewFrame();
        app.update();
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData());

        state.PauseTiming();
        shutdown_fonts();
        ImGui::DestroyContext(ctx);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToFirstFrame100k)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
