// Audio length and audio detection by walking a stream's frame headers, for
// the two formats whose length TagLib cannot give (raw AAC) or gives only by
// scanning the whole file (MPEG audio: TagLib searches backwards from the end
// for the last frame, which takes seconds over a long damaged tail, and it
// assumes the first frame's bitrate for a whole VBR stream without a Xing or
// VBRI header).
//
// All functions read through the given stream and may be called on any
// thread that owns it.
#pragma once

#include <cstdint>
#include <optional>

#include "util/duration.h"

namespace TagLib {
class IOStream;
}

namespace tolvaren {

class StreamReader;

// The length of `samples` samples at `rate` Hz (rate > 0), exact to the
// nanosecond for any count (no 64-bit overflow even at billions of hours).
Duration samples_duration(uint64_t samples, uint64_t rate) noexcept;

// Sums the samples of the MPEG audio frames from `first_frame` up to `end`
// (exclusive; the start of a trailing tag, or the file length). Damaged
// stretches are skipped by searching for the next pair of frames that match
// the first one; a stretch of over a mebibyte without one ends the walk (a
// preallocated download's empty tail, or junk). Zero when no frame is found.
Duration mpeg_length_by_frames(TagLib::IOStream& stream, int64_t first_frame, int64_t end);

// The length a Xing/Info or VBRI header in the first frame records: its frame
// count times the samples per frame, less the encoder delay and padding when a
// LAME-style extension (written by LAME and FFmpeg) gives them. None when the
// first frame carries no such header or it counts no frames.
std::optional<Duration> mpeg_header_length(TagLib::IOStream& stream, int64_t first_frame);

// True when MPEG audio starts at `pos`: four consecutive frames of one stream,
// or fewer that end where the data ends or a trailing tag begins.
bool mpeg_run_at(StreamReader& reader, int64_t pos);

// Result of walking an ADTS stream.
struct AdtsStream {
    bool valid = false;   // a frame header sits at `start`
    Duration length;      // sum of the frames' samples
};

// Walks the ADTS frames from `start` up to `end`; stops at the first byte that
// is not a frame header.
AdtsStream adts_length_by_frames(TagLib::IOStream& stream, int64_t start, int64_t end);

// True when an ADTS stream starts at `pos`: three consecutive frames, or fewer
// that end where the data ends.
bool adts_run_at(StreamReader& reader, int64_t pos);

}  // namespace tolvaren
