// A read-write file stream for TagLib that notices every failed write.
// TagLib's own FileStream ignores what the system says about a write, a
// seek or a truncation: on a full disk it leaves a file cut short and its
// caller still sees success. This one remembers the first failure, does no
// further writing after it, and reports it when asked, so a damaged copy is
// never taken for a good one.
#pragma once

#include <taglib/tiostream.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvaren {

class WriteFileStream : public TagLib::IOStream {
public:
    // Opens `path` for reading and writing; isOpen() tells whether that
    // worked (open_error() says why not). Any thread; one thread per stream.
    explicit WriteFileStream(const std::filesystem::path& path);
    ~WriteFileStream() override;
    WriteFileStream(const WriteFileStream&) = delete;
    WriteFileStream& operator=(const WriteFileStream&) = delete;

    TagLib::FileName name() const override;
    TagLib::ByteVector readBlock(unsigned long length) override;
    void writeBlock(const TagLib::ByteVector& data) override;
    void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
    void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
    bool readOnly() const override { return false; }
    bool isOpen() const override { return file_ != nullptr; }
    void seek(long offset, Position p = Beginning) override;
    void clear() override;
    long tell() const override;
    long length() override;
    void truncate(long length) override;

    // The system's description of the first failure so far, if any.
    const std::optional<std::string>& failure() const noexcept { return failure_; }

    // Pushes everything written out of the stream's buffer and closes the
    // file. Fails with the first failure of the stream's life, or of the
    // flush or close themselves. The stream is closed either way.
    std::expected<void, std::string> close();

private:
    void fail(int error_code);
    bool write_at(int64_t offset, const char* data, size_t size);
    bool read_at(int64_t offset, char* data, size_t size);

    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
    std::optional<std::string> failure_;
};

}  // namespace tolvaren
