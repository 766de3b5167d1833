/*
 * Carries reads and edits between TagLib and one file on disk through a stdio handle, changing the
 * file in place. Inserting and removing shift the rest of the file chunk by chunk through a pair
 * of positioned read and write helpers, and removing then cuts the file to its new size. The first
 * failure is kept for the life of the stream: once it is set, writes, inserts, removals and
 * truncation do nothing. These calls return no result, so a caller learns of a failure from
 * close(), which has to come after the last edit.
 */
#include "tags/write_stream.h"

#include <taglib/tbytevector.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/file_io.h"

namespace tolvaren {

namespace {

// Bytes moved at a time when data is shifted to make or close a gap.
constexpr size_t kChunk = 1 << 20;

}  // namespace

// When the open fails, the failure is recorded and file_ stays null; the public methods test for
// that, so the object can still be used and closed.
WriteFileStream::WriteFileStream(const std::filesystem::path& path) : path_(path) {
    file_ = platform::open_file(path, true);
    if (file_ == nullptr) fail(errno);
}

// Closes the handle only if close() has not done so, and reports nothing.
WriteFileStream::~WriteFileStream() {
    if (file_ != nullptr) std::fclose(file_);
}

// Only the first failure is stored, so a follow-up error cannot hide the cause.
void WriteFileStream::fail(int error_code) {
    // A failure without an error number (a short write) is most likely a full disk.
    if (!failure_) failure_ = std::system_category().message(error_code != 0 ? error_code : ENOSPC);
}

TagLib::FileName WriteFileStream::name() const { return path_.c_str(); }

TagLib::ByteVector WriteFileStream::readBlock(unsigned long wanted) {
    if (file_ == nullptr || wanted == 0) return {};
    // A length read from a damaged header can be huge: never more than is left.
    const long here = tell();
    const long total = length();
    if (here < 0 || total < 0 || here >= total) return {};
    // With 1000 bytes in the file and the position at 990, a request for 4096 becomes 10.
    wanted = std::min<unsigned long>(wanted, static_cast<unsigned long>(total - here));
    TagLib::ByteVector buffer(static_cast<unsigned int>(wanted));
    const size_t got = std::fread(buffer.data(), 1, wanted, file_);
    if (got < wanted && std::ferror(file_)) fail(errno);
    buffer.resize(static_cast<unsigned int>(got));
    return buffer;
}

void WriteFileStream::writeBlock(const TagLib::ByteVector& data) {
    if (file_ == nullptr || failure_ || data.isEmpty()) return;
    // Cleared so that a short write which sets no error number is not reported with a stale one;
    // fail() turns 0 into ENOSPC.
    errno = 0;
    // A stdio stream must be positioned between a read and a write.
    if (platform::seek_file(file_, 0, SEEK_CUR) != 0 || std::fwrite(data.data(), 1, data.size(), file_) != data.size())
        fail(errno);
}

// Does not test file_ for null: callers must have done so.
bool WriteFileStream::write_at(int64_t offset, const char* data, size_t size) {
    if (failure_) return false;
    errno = 0;
    if (platform::seek_file(file_, offset, SEEK_SET) != 0) {
        fail(errno);
        return false;
    }
    if (std::fwrite(data, 1, size, file_) != size) {
        fail(errno);
        return false;
    }
    return true;
}

bool WriteFileStream::read_at(int64_t offset, char* data, size_t size) {
    if (failure_) return false;
    errno = 0;
    if (platform::seek_file(file_, offset, SEEK_SET) != 0 || std::fread(data, 1, size, file_) != size) {
        // A short read that sets no error number is reported as EIO, since the full disk assumed
        // by fail() would make no sense for a read.
        fail(errno != 0 ? errno : EIO);
        return false;
    }
    return true;
}

void WriteFileStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
    if (file_ == nullptr || failure_) return;
    const int64_t total = length();
    if (total < 0) return;
    const int64_t from = std::min<int64_t>(total, static_cast<int64_t>(start) + static_cast<int64_t>(replace));
    // The number of bytes by which the file grows. Putting 10 bytes at 100 in place of 4 gives
    // from = 104 and grow = 6, so byte 104 moves to 110.
    const int64_t grow = static_cast<int64_t>(data.size()) - (from - static_cast<int64_t>(start));
    if (grow < 0) {
        // Shorter than what it replaces: write it, then close the gap.
        if (!write_at(static_cast<int64_t>(start), data.data(), data.size())) return;
        // With 4 bytes at 100 in place of 10, grow is -6, and the 6 bytes from 104 on are removed.
        removeBlock(static_cast<unsigned long>(static_cast<int64_t>(start) + data.size()),
                    static_cast<unsigned long>(-grow));
        return;
    }
    if (grow > 0) {
        // Move the rest of the file back by `grow`, last chunk first, so
        // that nothing is overwritten before it has been moved.
        std::vector<char> buffer(std::min<size_t>(kChunk, static_cast<size_t>(std::max<int64_t>(total - from, 1))));
        // With from = 0 and total = 2500000, the chunks begin at 1451424, 402848 and 0.
        for (int64_t end = total; end > from && !failure_;) {
            const int64_t begin = std::max<int64_t>(from, end - static_cast<int64_t>(buffer.size()));
            const auto n = static_cast<size_t>(end - begin);
            if (!read_at(begin, buffer.data(), n) || !write_at(begin + grow, buffer.data(), n)) return;
            end = begin;
        }
    }
    if (write_at(static_cast<int64_t>(start), data.data(), data.size())) std::fflush(file_);
    // Leaves the position just after the inserted data.
    seek(static_cast<long>(start + data.size()));
}

void WriteFileStream::removeBlock(unsigned long start, unsigned long length_to_remove) {
    if (file_ == nullptr || failure_ || length_to_remove == 0) return;
    const int64_t total = length();
    if (total < 0) return;
    const int64_t to = static_cast<int64_t>(start);
    // A range that runs past the end is cut to it: removing 500 bytes at 900 from a file of 1000
    // moves nothing and truncates to 900.
    const int64_t from = std::min<int64_t>(total, to + static_cast<int64_t>(length_to_remove));
    std::vector<char> buffer(kChunk);
    int64_t read_pos = from, write_pos = to;
    // Runs front to back, the reverse of insert(), because the data moves towards the start and
    // each write lands only on bytes already read.
    while (read_pos < total && !failure_) {
        const auto n = static_cast<size_t>(std::min<int64_t>(total - read_pos, static_cast<int64_t>(buffer.size())));
        if (!read_at(read_pos, buffer.data(), n) || !write_at(write_pos, buffer.data(), n)) return;
        read_pos += static_cast<int64_t>(n);
        write_pos += static_cast<int64_t>(n);
    }
    truncate(static_cast<long>(write_pos));
}

void WriteFileStream::seek(long offset, Position p) {
    if (file_ == nullptr) return;
    const int whence = p == Beginning ? SEEK_SET : (p == Current ? SEEK_CUR : SEEK_END);
    if (platform::seek_file(file_, offset, whence) != 0) fail(errno);
}

// Resets only the stdio flags; a recorded failure stays and is still returned by close().
void WriteFileStream::clear() {
    if (file_ != nullptr) std::clearerr(file_);
}

long WriteFileStream::tell() const {
    if (file_ == nullptr) return 0;
    return static_cast<long>(platform::tell_file(file_));
}

long WriteFileStream::length() {
    if (file_ == nullptr) return 0;
    const int64_t here = platform::tell_file(file_);
    if (here < 0 || platform::seek_file(file_, 0, SEEK_END) != 0) {
        fail(errno);
        return -1;
    }
    const int64_t end = platform::tell_file(file_);
    // Puts the position back, as readBlock() goes on reading from it after asking for the length.
    platform::seek_file(file_, here, SEEK_SET);
    return static_cast<long>(end);
}

void WriteFileStream::truncate(long new_length) {
    if (file_ == nullptr || failure_) return;
    // Bytes still in the stdio buffer must reach the file before its size changes, or a later
    // flush could write them past the new end.
    if (std::fflush(file_) != 0) {
        fail(errno);
        return;
    }
    if (auto r = platform::truncate_file(file_, new_length); !r && !failure_) failure_ = r.error();
}

std::expected<void, std::string> WriteFileStream::close() {
    if (file_ != nullptr) {
        errno = 0;
        const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
        if (!flushed) fail(errno);
        if (std::fclose(file_) != 0) fail(errno);
        // Keeps the destructor from closing the handle again; a second close() just returns the
        // same result.
        file_ = nullptr;
    }
    if (failure_) return std::unexpected(*failure_);
    return {};
}

}  // namespace tolvaren
