#include "tags/read_stream.h"

#include <taglib/tbytevector.h>

#include <algorithm>

#include "platform/file_io.h"

namespace tolvaren {

namespace {

int seek_to(std::FILE* f, int64_t offset, int whence) { return platform::seek_file(f, offset, whence); }

}  // namespace

ReadOnlyFileStream::ReadOnlyFileStream(const std::filesystem::path& path) : path_(path) {
    file_ = platform::open_file(path, false);
    if (file_ == nullptr) return;
    const auto size = platform::regular_file_size(file_);
    if (!size) {
        std::fclose(file_);
        file_ = nullptr;
        return;
    }
    length_ = static_cast<long>(std::max<int64_t>(0, *size));
    // The stretches below are the only buffer.
    std::setvbuf(file_, nullptr, _IONBF, 0);
}

ReadOnlyFileStream::~ReadOnlyFileStream() {
    if (file_ != nullptr) std::fclose(file_);
}

TagLib::FileName ReadOnlyFileStream::name() const { return path_.c_str(); }

TagLib::ByteVector ReadOnlyFileStream::read_at(long offset, long n) {
    if (file_pos_ != offset) {
        if (seek_to(file_, offset, SEEK_SET) != 0) {
            file_pos_ = -1;
            return {};
        }
        file_pos_ = offset;
    }
    TagLib::ByteVector bytes(static_cast<unsigned int>(n));
    const size_t got = std::fread(bytes.data(), 1, static_cast<size_t>(n), file_);
    if (got < static_cast<size_t>(n)) {
        std::clearerr(file_);
        file_pos_ = -1;
        bytes.resize(static_cast<unsigned int>(got));
    } else {
        file_pos_ += static_cast<long>(got);
    }
    return bytes;
}

const ReadOnlyFileStream::Stretch* ReadOnlyFileStream::stretch_for(long offset, long n) {
    Stretch* reuse = &kept_[0];
    for (Stretch& s : kept_) {
        if (offset >= s.start && offset + n <= s.start + static_cast<long>(s.bytes.size())) {
            s.last_use = ++uses_;
            return &s;
        }
        if (s.last_use < reuse->last_use) reuse = &s;
    }
    // A small read takes the whole block around it (TagLib reads a file in
    // many small pieces close together); a large one only what it asks for.
    long start = offset;
    long end = offset + n;
    if (n < kBlockSize) {
        start = offset - offset % kBlockSize;
        end = std::min(length_, std::max(end, start + kBlockSize));
    }
    reuse->bytes = read_at(start, end - start);
    reuse->start = start;
    reuse->last_use = ++uses_;
    return offset + n <= start + static_cast<long>(reuse->bytes.size()) ? reuse : nullptr;
}

TagLib::ByteVector ReadOnlyFileStream::readBlock(unsigned long length) {
    if (file_ == nullptr || length == 0) return {};
    // Never more than is there: a length read from a damaged header can be huge.
    if (pos_ < 0 || pos_ >= length_) return {};
    const long n = static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(length_ - pos_)));
    const Stretch* s = stretch_for(pos_, n);
    if (s == nullptr) {
        // A short read (the file shrank, or the system failed): what it gave.
        for (const Stretch& k : kept_) {
            if (pos_ >= k.start && pos_ < k.start + static_cast<long>(k.bytes.size())) {
                const auto from = static_cast<unsigned int>(pos_ - k.start);
                TagLib::ByteVector part(k.bytes, from, k.bytes.size() - from);
                pos_ += static_cast<long>(part.size());
                return part;
            }
        }
        return {};
    }
    TagLib::ByteVector part(s->bytes, static_cast<unsigned int>(pos_ - s->start), static_cast<unsigned int>(n));
    pos_ += n;
    return part;
}

void ReadOnlyFileStream::seek(long offset, Position p) {
    if (file_ == nullptr) return;
    const long base = p == Beginning ? 0 : (p == Current ? pos_ : length_);
    // As fseek, a place before the start is refused; one past the end is kept.
    if (offset < 0 && base < -offset) return;
    pos_ = base + offset;
}

long ReadOnlyFileStream::tell() const {
    if (file_ == nullptr) return 0;
    return pos_;
}

}  // namespace tolvaren
