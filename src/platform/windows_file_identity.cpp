/*
 * Tells which file or folder a path leads to, and in what state it is, by opening it and asking
 * the handle. Both functions ask for attributes only and share everything, so they do not get in
 * the way of other programs. The volume's serial number and the file index identify the object
 * whatever path was used.
 */
#include "platform/file_identity.h"
#include "platform/windows_error.h"

namespace tolvaren::platform {

std::optional<FolderId> folder_id(const std::filesystem::path& dir) {
    // A folder is opened with backup semantics; links and junctions are followed.
    Handle h(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    // A failed query gives nullopt as a failed open does; the caller cannot tell them apart.
    if (!GetFileInformationByHandle(h.h, &info)) return std::nullopt;
    return FolderId{info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file) {
    Handle h(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return last_error();
    // ChangeTime, which also moves when only attributes or the name change, is found only in this
    // structure.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic)) return last_error();
    // File times count 100 ns steps.
    return FileStamp{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                     (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     basic.LastWriteTime.QuadPart * 100, basic.ChangeTime.QuadPart * 100};
}

}  // namespace tolvaren::platform
