/*
 * Probes, creates, copies, flushes and renames files by path, leaving no handle with the caller.
 * Failures come back as error text, and creation also tells a taken name from other failures.
 * Renaming does not flush the source's data, so flush_to_disk has to come before replace_file if
 * the new contents must be on disk first.
 */
#include "platform/file_replace.h"
#include "platform/windows_error.h"

namespace tolvaren::platform {

std::expected<void, std::string> check_writable(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    if (attributes & FILE_ATTRIBUTE_READONLY) return std::unexpected(std::string("file is read-only"));
    // OPEN_EXISTING neither creates nor truncates, so this probe leaves the contents alone yet
    // still meets access rights and sharing conflicts that attributes don't show.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    return {};
}

std::expected<void, CreateError> create_new_file(const std::filesystem::path& file) {
    // CREATE_NEW tests and creates in one step, so only one of two racing callers succeeds.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return std::unexpected(CreateError{code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS, win_error(code).error()});
    }
    return {};
}

std::expected<void, std::string> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
    return {};
}

std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // FILE_ATTRIBUTE_NORMAL is valid only alone, so it stands in when no kept bit is set:
    // read-only plus archive (0x21) gives 0x20, read-only alone gives NORMAL.
    if (!SetFileAttributesW(to.c_str(), (attributes & kKept) != 0 ? attributes & kKept : FILE_ATTRIBUTE_NORMAL))
        return last_error();
    return {};
}

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file) {
    // FlushFileBuffers needs a handle with write access, even though nothing is written here.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    if (!FlushFileBuffers(h.h)) return last_error();
    return {};
}

// Without MOVEFILE_COPY_ALLOWED a move across volumes fails, so both paths must lie on one volume.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Fails (sharing violation) while another program holds the target open
    // without FILE_SHARE_DELETE: the old file then stays as it is.
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

}  // namespace tolvaren::platform
