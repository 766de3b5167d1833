// libFuzzer target: the scan's tag reader, read_track, on files of every
// accepted extension (the input's first byte picks the extension).
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tolvaren::fuzz::read_track_input(data, size);
}
