#include "tags/read_stream.h"

#include <taglib/tbytevector.h>

#include <algorithm>

#include "platform/file_io.h"

namespace tolvaren {

namespace {

int64_t tell_of(std::FILE* f) { return platform::tell_file(f); }

int seek_to(std::FILE* f, int64_t offset, int whence) { return platform::seek_file(f, offset, whence); }

}  // namespace

ReadOnlyFileStream::ReadOnlyFileStream(const std::filesystem::path& path) : path_(path) {
    file_ = platform::open_file(path, false);
    if (file_ == nullptr) return;
    if (seek_to(file_, 0, SEEK_END) == 0) length_ = static_cast<long>(std::max<int64_t>(0, tell_of(file_)));
    seek_to(file_, 0, SEEK_SET);
}

ReadOnlyFileStream::~ReadOnlyFileStream() {
    if (file_ != nullptr) std::fclose(file_);
}

TagLib::FileName ReadOnlyFileStream::name() const { return path_.c_str(); }

TagLib::ByteVector ReadOnlyFileStream::readBlock(unsigned long length) {
    if (file_ == nullptr || length == 0) return {};
    // Never more than is there: a length read from a damaged header can be huge.
    const long here = tell();
    if (here < 0 || here >= length_) return {};
    length = std::min<unsigned long>(length, static_cast<unsigned long>(length_ - here));
    TagLib::ByteVector buffer(static_cast<unsigned int>(length));
    const size_t got = std::fread(buffer.data(), 1, length, file_);
    buffer.resize(static_cast<unsigned int>(got));
    return buffer;
}

void ReadOnlyFileStream::seek(long offset, Position p) {
    if (file_ == nullptr) return;
    const int whence = p == Beginning ? SEEK_SET : (p == Current ? SEEK_CUR : SEEK_END);
    seek_to(file_, offset, whence);
}

long ReadOnlyFileStream::tell() const {
    if (file_ == nullptr) return 0;
    return static_cast<long>(tell_of(file_));
}

}  // namespace tolvaren
