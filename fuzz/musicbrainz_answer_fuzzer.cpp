// libFuzzer target: the reader of MusicBrainz search answers, on whatever
// bytes a server (or anything posing as one) may send.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tolvaren::fuzz::musicbrainz_answer_input(data, size);
}
