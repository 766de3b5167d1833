// Writes a library database with N synthetic tracks: make_library FILE N
#include <cstdio>
#include <cstdlib>

#include "bench_library.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_library FILE N\n");
        return 2;
    }
    tolvaren::fill_library(argv[1], std::strtoull(argv[2], nullptr, 10));
    return 0;
}
