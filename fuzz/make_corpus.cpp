// Writes the regression corpus into DIR/read_track and DIR/frame_walk, one
// file per entry; with --seeds only the entries small enough to seed a
// fuzzer. Usage: fuzz_make_corpus DIR [--seeds]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [--seeds]\n", argv[0]);
        return 2;
    }
    const fs::path dir = argv[1];
    const bool seeds = argc > 2 && std::string(argv[2]) == "--seeds";
    int written = 0;
    for (const auto& e : tolvaren::fuzz::regression_corpus()) {
        if (seeds && e.input.size() > (64u << 10)) continue;
        const fs::path folder = dir / tolvaren::fuzz::target_name(e.target);
        fs::create_directories(folder);
        std::ofstream(folder / e.name, std::ios::binary) << e.input;
        ++written;
    }
    std::printf("fuzz_make_corpus: %d files in %s\n", written, dir.string().c_str());
    return 0;
}
