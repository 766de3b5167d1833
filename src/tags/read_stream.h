// A read-only file stream for TagLib that knows the file's length. TagLib's
// own FileStream asks the system for the length on every read of more than
// a kilobyte (a seek to the end and back, and on glibc a read of the last
// block), which is most of the system calls a scan makes.
#pragma once

#include <taglib/tiostream.h>

#include <cstdio>
#include <filesystem>

namespace tolvaren {

class ReadOnlyFileStream : public TagLib::IOStream {
public:
    // Opens `path` for reading; isOpen() tells whether that worked. The
    // length is taken once, here. Any thread; the stream belongs to one.
    explicit ReadOnlyFileStream(const std::filesystem::path& path);
    ~ReadOnlyFileStream() override;
    ReadOnlyFileStream(const ReadOnlyFileStream&) = delete;
    ReadOnlyFileStream& operator=(const ReadOnlyFileStream&) = delete;

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    // The stream is read-only: writes do nothing (TagLib checks readOnly() first).
    void writeBlock(const TagLib::ByteVector&) override {}
    void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
    void removeBlock(unsigned long, unsigned long) override {}
    bool readOnly() const override { return true; }
    bool isOpen() const override { return file_ != nullptr; }
    void seek(long offset, Position p = Beginning) override;
    long tell() const override;
    long length() override { return length_; }
    void truncate(long) override {}

private:
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    long length_ = 0;
};

}  // namespace tolvaren
