// The fuzzed entry points, shared by the fuzzers and the regression replay
// test so that a stored input runs exactly the code the fuzzer ran.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tolvaren::fuzz {

// The extension a read_track input is stored under: its first byte picks
// one of the scan's accepted extensions; the rest is the file's content.
std::string extension_for(uint8_t selector);

// Writes the input (less its first byte) to a file named by that extension
// and reads it as the scan does, with read_track. Always returns 0.
int read_track_input(const uint8_t* data, size_t size);

// Runs the MPEG length walker (Xing/Info/VBRI header, frame walk, run
// detection) and the raw AAC reader (pre-parse check, then AdtsFile) on the
// bytes as they are. Traps when a result breaks the Duration invariant.
int frame_walk_input(const uint8_t* data, size_t size);

// Reads the bytes as a MusicBrainz search answer, as the lookup does with
// what the network sent. Traps when a match breaks what the reader promises
// (a present artist or album is never empty... as parsed, see the reader).
int musicbrainz_answer_input(const uint8_t* data, size_t size);

}  // namespace tolvaren::fuzz
