// Replays the regression corpus through the fuzz targets' own entry points:
// the inputs built by code (corpus.h) and the small ones the fuzzers found
// (fuzz/regressions/<target>/). Each read runs on a thread with the scanner
// thread's 8 MiB stack, so a recursion that returned would kill the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "corpus.h"
#include "support/big_stack.h"
#include "targets.h"

using namespace tolvaren::fuzz;
namespace fs = std::filesystem;

namespace {

void run_on_scanner_stack(Target target, const std::string& input) {
    const auto* data = reinterpret_cast<const uint8_t*>(input.data());
    const bool ran = tolvaren::testing::run_on_stack(tolvaren::testing::kWorkerStack, [&] {
        switch (target) {
            case Target::ReadTrack: read_track_input(data, input.size()); break;
            case Target::FrameWalk: frame_walk_input(data, input.size()); break;
            case Target::MusicBrainzAnswer: musicbrainz_answer_input(data, input.size()); break;
        }
    });
    ASSERT_TRUE(ran);
}

}  // namespace

TEST(FuzzReplay, RegressionCorpus) {
    int replayed = 0;
    for (const auto& e : regression_corpus()) {
        SCOPED_TRACE(e.name);
        run_on_scanner_stack(e.target, e.input);
        ++replayed;
    }
    // Small inputs the fuzzers found, stored as they were.
    const fs::path root = TOLVAREN_FUZZ_REGRESSIONS;
    for (Target t : {Target::ReadTrack, Target::FrameWalk, Target::MusicBrainzAnswer}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / target_name(t), ec)) {
            if (entry.path().filename().string().starts_with('.')) continue;  // the folder's placeholder
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string input((std::istreambuf_iterator<char>(in)), {});
            run_on_scanner_stack(t, input);
            ++replayed;
        }
    }
    std::printf("[  replay  ] %d inputs\n", replayed);
}
