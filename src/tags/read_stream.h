// A read-only file stream for TagLib that knows the file's length and keeps
// the last few blocks it read. TagLib's own FileStream asks the system for
// the length on every read of more than a kilobyte (a seek to the end and
// back, and on glibc a read of the last block), and TagLib reads a file in
// many small pieces, mostly near its start and its end, each a seek and a
// read: together most of the system calls and much of the time of a scan.
#pragma once

#include <taglib/tbytevector.h>
#include <taglib/tiostream.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace tolvaren {

class ReadOnlyFileStream : public TagLib::IOStream {
public:
    // Opens `path` for reading; isOpen() tells whether that worked and it is
    // a regular file. The length is taken once, here. Any thread; the stream
    // belongs to one.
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

    // A read that no kept stretch holds reads at least this much, from a
    // multiple of it.
    static constexpr long kBlockSize = 16 * 1024;

private:
    // A stretch of the file as read. Handing out part of it copies nothing:
    // TagLib's byte vectors share their data until one is changed.
    struct Stretch {
        long start = 0;
        TagLib::ByteVector bytes;
        uint64_t last_use = 0;
    };
    // The kept stretch holding [offset, offset + n), read when none does
    // (in place of the one least recently used); null when it cannot be read.
    const Stretch* stretch_for(long offset, long n);
    // Reads up to `n` bytes at `offset` from the file.
    TagLib::ByteVector read_at(long offset, long n);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    long length_ = 0;
    long pos_ = 0;       // where the next readBlock starts
    long file_pos_ = 0;  // where the file itself stands; -1 when not known
    std::array<Stretch, 4> kept_;
    uint64_t uses_ = 0;
};

}  // namespace tolvaren
