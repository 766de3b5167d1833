// Replays the regression corpus through the fuzz targets' own entry points:
// the inputs built by code (corpus.h) and the small ones the fuzzers found
// (fuzz/regressions/<target>/). Each read runs on a thread with the scanner
// thread's 8 MiB stack, so a recursion that returned would kill the test.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "corpus.h"
#include "targets.h"

using namespace tolvaren::fuzz;
namespace fs = std::filesystem;

namespace {

void run_on_scanner_stack(Target target, const std::string& input) {
    struct Job {
        Target target;
        const std::string* input;
    } job{target, &input};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            const auto* j = static_cast<Job*>(arg);
            const auto* data = reinterpret_cast<const uint8_t*>(j->input->data());
            switch (j->target) {
                case Target::ReadTrack: read_track_input(data, j->input->size()); break;
                case Target::FrameWalk: frame_walk_input(data, j->input->size()); break;
                case Target::MusicBrainzAnswer: musicbrainz_answer_input(data, j->input->size()); break;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(rc, 0);
    pthread_join(thread, nullptr);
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
