// libFuzzer target: the MPEG length walker and the raw AAC reader.
#include "targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return tolvaren::fuzz::frame_walk_input(data, size);
}
