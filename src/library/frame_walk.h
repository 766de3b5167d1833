// Audio length by walking a stream's frame headers, for the two formats whose
// length TagLib cannot give (raw AAC) or can give wrongly (a VBR MPEG stream
// without a Xing or VBRI header, where TagLib assumes the first frame's
// bitrate for the whole file).
#pragma once

#include <cstdint>
#include <optional>

#include "util/duration.h"

namespace TagLib {
class File;
}

namespace tolvaren {

// Sums the samples of the MPEG audio frames from `first_frame` up to `end`
// (exclusive; the start of a trailing tag, or the file length). Damaged
// stretches are skipped by searching for the next pair of frames that match
// the first one. Zero when no frame is found.
Duration mpeg_length_by_frames(TagLib::File& file, int64_t first_frame, int64_t end);

// The exact length of an MPEG stream whose first frame holds a Xing/Info
// header with a LAME-style extension (written by LAME and by FFmpeg): the
// frame count times the frame's samples, less the encoder delay and padding
// it records. None when the first frame carries no such header.
std::optional<Duration> mpeg_gapless_length(TagLib::File& file, int64_t first_frame);

// Result of walking an ADTS stream.
struct AdtsStream {
    bool valid = false;   // a frame header sits at `start`
    Duration length;      // sum of the frames' samples
};

// Walks the ADTS frames from `start` up to `end`; stops at the first byte that
// is not a frame header.
AdtsStream adts_length_by_frames(TagLib::File& file, int64_t start, int64_t end);

}  // namespace tolvaren
