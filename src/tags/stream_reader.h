// Random access to a TagLib stream through one cached block, for the code
// that walks a file's structure byte by byte (frame headers, atoms, chunks):
// thousands of small reads cost a few large ones instead of a seek and a read
// each.
#pragma once

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace tolvaren {

class StreamReader {
public:
    // Reads `stream` up to `end` (exclusive; clipped to the stream's length).
    StreamReader(TagLib::IOStream& stream, int64_t end) : stream_(stream) {
        const int64_t length = stream.length();
        end_ = std::clamp<int64_t>(end, 0, std::max<int64_t>(length, 0));
    }
    explicit StreamReader(TagLib::IOStream& stream) : StreamReader(stream, INT64_MAX) {}

    int64_t end() const noexcept { return end_; }

    // Makes bytes [pos, pos + n) available through at(); false when they run
    // past the end or cannot be read.
    bool ensure(int64_t pos, int64_t n) {
        if (pos < 0 || n < 0 || n > end_ || pos > end_ - n) return false;
        if (pos >= base_ && pos + n <= base_ + static_cast<int64_t>(block_.size())) return true;
        // Start a little before `pos`: walkers peek ahead and come back.
        const int64_t start = std::max<int64_t>(0, pos - kLookBehind);
        const int64_t want = std::min(std::max<int64_t>(kBlock, n + (pos - start)), end_ - start);
        stream_.seek(static_cast<long>(start));
        block_ = stream_.readBlock(static_cast<unsigned long>(want));
        base_ = start;
        return static_cast<int64_t>(block_.size()) >= n + (pos - start);
    }

    // Valid after a successful ensure() covering `pos`, until the next ensure().
    const unsigned char* at(int64_t pos) const noexcept {
        return reinterpret_cast<const unsigned char*>(block_.data()) + (pos - base_);
    }

    // True when the bytes at `pos` are exactly `bytes`.
    bool matches(int64_t pos, std::string_view bytes) {
        const auto n = static_cast<int64_t>(bytes.size());
        return ensure(pos, n) && std::memcmp(at(pos), bytes.data(), bytes.size()) == 0;
    }

    // Up to `n` bytes from `pos`, fewer where the data ends; read exactly,
    // not in blocks, unless they are at hand already.
    std::vector<unsigned char> read(int64_t pos, int64_t n) {
        std::vector<unsigned char> out;
        if (pos < 0 || pos >= end_ || n <= 0) return out;
        n = std::min(n, end_ - pos);
        if (pos >= base_ && pos + n <= base_ + static_cast<int64_t>(block_.size())) {
            out.assign(at(pos), at(pos) + n);  // already at hand
            return out;
        }
        stream_.seek(static_cast<long>(pos));
        const TagLib::ByteVector bytes = stream_.readBlock(static_cast<unsigned long>(n));
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        out.assign(p, p + bytes.size());
        return out;
    }

private:
    static constexpr int64_t kBlock = 64 * 1024;
    static constexpr int64_t kLookBehind = 4 * 1024;
    TagLib::IOStream& stream_;
    int64_t end_ = 0;
    int64_t base_ = 0;
    TagLib::ByteVector block_;
};

}  // namespace tolvaren
