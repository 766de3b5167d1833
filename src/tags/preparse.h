// The checks a file passes before TagLib parses it.
//
// TagLib 1.13 parses nested structures recursively with no depth limit (MP4
// atoms inside atoms, ID3v2 chapter frames inside chapter frames), inflates
// compressed ID3v2 frames with no size limit, keeps every atom, chunk, block
// and frame it finds, and searches a whole file for a tag or a frame header
// when none is where it belongs. A crafted file can so overflow the calling
// thread's stack or exhaust memory, and a large file without audio (a
// preallocated partial download is all zeros) stalls the scan for minutes.
//
// These checks walk the same structures the way TagLib will, iteratively and
// within bounds no real file comes near, and turn such files away before
// TagLib sees them. They read only the structure TagLib itself would read
// (headers, tags, atom and chunk lists), never the audio data.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tags/tags.h"

namespace TagLib {
class IOStream;
}

namespace tolvaren {

// Bounds no real file reaches.
inline constexpr int kMaxChapterNesting = 8;       // ID3v2 CHAP/CTOC frames inside each other
inline constexpr int kMaxAtomNesting = 32;         // MP4 container atoms inside each other
inline constexpr int64_t kAudioSearchWindow = 1 << 20;  // where audio must start after the tags

// Checks that `stream` holds the structure `format` names where TagLib will
// look for it, and that all TagLib would build from it stays within the
// bounds above and similar ones (frame, atom, chunk and block counts, bytes
// inflated). Leaves the stream positioned at its start. Fails with the reason.
// Any thread that owns the stream.
std::expected<void, std::string> check_before_parse(TagLib::IOStream& stream, AudioFormat format);

}  // namespace tolvaren
