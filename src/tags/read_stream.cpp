#include "tags/read_stream.h"

#include <taglib/tbytevector.h>

#include <algorithm>
#include <cstring>

#include "platform/file_io.h"

namespace tolvaren {

namespace {

int64_t tell_of(std::FILE* f) { return platform::tell_file(f); }

int seek_to(std::FILE* f, int64_t offset, int whence) { return platform::seek_file(f, offset, whence); }

}  // namespace

ReadOnlyFileStream::ReadOnlyFileStream(const std::filesystem::path& path) : path_(path) {
    file_ = platform::open_file(path, false);
    if (file_ == nullptr) return;
    // The blocks below are the only buffer.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    if (seek_to(file_, 0, SEEK_END) == 0) length_ = static_cast<long>(std::max<int64_t>(0, tell_of(file_)));
    file_pos_ = seek_to(file_, 0, SEEK_SET) == 0 ? 0 : -1;
}

ReadOnlyFileStream::~ReadOnlyFileStream() {
    if (file_ != nullptr) std::fclose(file_);
}

TagLib::FileName ReadOnlyFileStream::name() const { return path_.c_str(); }

long ReadOnlyFileStream::read_at(long offset, char* out, long n) {
    if (file_pos_ != offset) {
        if (seek_to(file_, offset, SEEK_SET) != 0) {
            file_pos_ = -1;
            return 0;
        }
        file_pos_ = offset;
    }
    const size_t got = std::fread(out, 1, static_cast<size_t>(n), file_);
    if (got < static_cast<size_t>(n)) {
        std::clearerr(file_);
        file_pos_ = -1;
    } else {
        file_pos_ += static_cast<long>(got);
    }
    return static_cast<long>(got);
}

const ReadOnlyFileStream::Block* ReadOnlyFileStream::block_at(long offset) {
    const long start = offset - offset % kBlockSize;
    Block* reuse = &blocks_[0];
    for (Block& b : blocks_) {
        if (b.start == start) {
            b.last_use = ++uses_;
            return &b;
        }
        if (b.last_use < reuse->last_use) reuse = &b;
    }
    if (!reuse->bytes) reuse->bytes.reset(new char[kBlockSize]);  // not zeroed: the read fills what is used
    reuse->start = -1;
    reuse->size = read_at(start, reuse->bytes.get(), std::min(kBlockSize, length_ - start));
    if (reuse->size <= offset - start) return nullptr;
    reuse->start = start;
    reuse->last_use = ++uses_;
    return reuse;
}

TagLib::ByteVector ReadOnlyFileStream::readBlock(unsigned long length) {
    if (file_ == nullptr || length == 0) return {};
    // Never more than is there: a length read from a damaged header can be huge.
    if (pos_ < 0 || pos_ >= length_) return {};
    const long n = static_cast<long>(std::min<unsigned long>(length, static_cast<unsigned long>(length_ - pos_)));
    TagLib::ByteVector buffer(static_cast<unsigned int>(n));
    long done = 0;
    if (n >= kBlockSize) {
        done = read_at(pos_, buffer.data(), n);
    } else {
        while (done < n) {
            const Block* b = block_at(pos_ + done);
            if (b == nullptr) break;
            const long from = pos_ + done - b->start;
            const long take = std::min(n - done, b->size - from);
            std::memcpy(buffer.data() + done, b->bytes.get() + from, static_cast<size_t>(take));
            done += take;
        }
    }
    buffer.resize(static_cast<unsigned int>(done));
    pos_ += done;
    return buffer;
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
