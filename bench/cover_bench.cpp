// Cover loading as the "art-loader" thread does it: read_cover on an MP3
// whose ID3v2 tag holds a JPEG cover (attached by the ffmpeg program, as
// taggers do), from opening the file to the RGBA image ready for upload.
//  - 1000 x 1000: decoded at its own size (the bar: play to cover on screen
//    within 100 ms, of which this is the loader's part);
//  - 3000 x 3000: decoded and scaled down to 2048 x 2048.
// BM_LoadCoverThread is the whole loader round trip for the 1000 x 1000
// cover: a new thread runs load_cover and the caller waits for its message.
// BM_DecodeOnly decodes the same JPEGs from memory at their own size, which
// splits the figures into tag reading, decoding and scaling.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cover/cover.h"
#include "support/temp_dir.h"

using namespace tolvaren;

namespace {

struct Fixtures {
    tolvaren::testing::TempDir dir;
    Fixtures() {
        auto run = [](const std::string& cmd) {
            if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) std::abort();
        };
        const std::string tone = (dir / "tone.mp3").string();
        run("ffmpeg -nostdin -y -f lavfi -i sine=d=5 -c:a libmp3lame -b:a 128k '" + tone + "'");
        for (int side : {1000, 3000}) {
            const std::string s = std::to_string(side);
            // A busy picture with grain, so that the JPEG is about as large as a
            // scanned cover's (0.2-0.3 bytes a pixel).
            const std::string jpg = (dir / ("cover" + s + ".jpg")).string();
            run("ffmpeg -nostdin -y -f lavfi -i testsrc2=s=" + s + "x" + s +
                " -vf noise=alls=12:allf=u -frames:v 1 -q:v 2 '" + jpg + "'");
            run("ffmpeg -nostdin -y -i '" + tone + "' -i '" + jpg +
                "' -map 0 -map 1 -c copy -id3v2_version 3 -metadata:s:v comment='Cover (front)' '" +
                (dir / ("cover" + s + ".mp3")).string() + "'");
        }
    }
};

Fixtures& fixtures() {
    static Fixtures f;
    return f;
}

void BM_ReadCover(benchmark::State& state) {
    const auto side = std::to_string(state.range(0));
    const auto file = fixtures().dir / ("cover" + side + ".mp3");
    uint32_t width = 0, height = 0;
    for (auto _ : state) {
        auto cover = read_cover(file);
        if (!cover) {
            state.SkipWithError("no cover read");
            return;
        }
        width = cover->width;
        height = cover->height;
        benchmark::DoNotOptimize(cover->pixels.data());
    }
    state.counters["width"] = width;
    state.counters["height"] = height;
    std::error_code ec;
    state.counters["jpeg_KiB"] = static_cast<double>(std::filesystem::file_size(fixtures().dir / ("cover" + side + ".jpg"), ec)) / 1024;
}
BENCHMARK(BM_ReadCover)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LoadCoverThread(benchmark::State& state) {
    const auto file = fixtures().dir / "cover1000.mp3";
    for (auto _ : state) {
        auto [tx, rx] = make_channel<std::optional<CoverImage>>();
        std::thread(load_cover, file, std::move(tx), CoverLimits{}, nullptr).detach();
        auto msg = rx.recv();
        if (!msg.has_value() || !msg.value()) {
            state.SkipWithError("no cover sent");
            return;
        }
    }
}
BENCHMARK(BM_LoadCoverThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DecodeOnly(benchmark::State& state) {
    std::ifstream in(fixtures().dir / ("cover" + std::to_string(state.range(0)) + ".jpg"), std::ios::binary);
    const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
    for (auto _ : state) {
        auto img = decode_image(bytes.data(), bytes.size(), DecodeLimits{});
        if (!img) {
            state.SkipWithError("not decoded");
            return;
        }
        benchmark::DoNotOptimize(img->pixels.data());
    }
}
BENCHMARK(BM_DecodeOnly)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
