// Writes a library database of synthetic tracks:
//   make_library FILE N [common|mixed]   N tracks (common words by default)
//                                        added to FILE (0: FILE only gets the
//                                        schema of this build)
//   make_library FILE cjk                600 tracks, ~7,000 distinct CJK ideographs
//   make_library FILE cjk-one            one title holding all 20,992 ideographs
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_library.h"

int main(int argc, char** argv) {
    using namespace tolvaren;
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: make_library FILE N [common|mixed] | make_library FILE cjk|cjk-one\n");
        return 2;
    }
    const std::string what = argv[2];
    if (what == "cjk") fill_cjk_library(argv[1]);
    else if (what == "cjk-one") fill_one_title_library(argv[1]);
    else
        fill_library(argv[1], std::strtoull(argv[2], nullptr, 10),
                     argc == 4 && std::string(argv[3]) == "mixed" ? Scripts::Mixed : Scripts::Common);
    return 0;
}
