// The instance lock on Windows.
#include "platform/instance_lock.h"
#include "platform/windows_error.h"

#include <utility>

namespace tolvaren::platform {

// The lock is the file opened for writing without sharing write access:
// nobody else can open it so while this process runs, and Windows closes
// the handle when the process ends.
std::expected<InstanceLock, LockFailure> InstanceLock::acquire(const std::filesystem::path& file) {
    // OPEN_ALWAYS creates a missing file but keeps an existing one's contents, so an earlier note
    // stays readable until write_note replaces it.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // The flag is true only for a sharing violation, which sets a file held open elsewhere
        // apart from failures such as a missing folder.
        return std::unexpected(LockFailure{code == ERROR_SHARING_VIOLATION, windows_error_text(code)});
    }
    return InstanceLock(static_cast<void*>(h));
}

// A null handle marks an object that owns no lock, so after a move only the new owner closes it.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // The lock held so far is released before the other is taken over; without the self-check,
        // self-assignment would close the handle it keeps.
        if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

std::expected<void, std::string> InstanceLock::write_note(std::string_view note) {
    HANDLE h = static_cast<HANDLE>(handle_);
    LARGE_INTEGER start{};
    // Truncating at the start keeps the tail of a longer earlier note from surviving behind a
    // shorter one.
    if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return std::unexpected(windows_error_text(GetLastError()));
    DWORD written = 0;
    if (!WriteFile(h, note.data(), static_cast<DWORD>(note.size()), &written, nullptr) || written != note.size())
        return std::unexpected(windows_error_text(GetLastError()));
    return {};
}

std::string read_instance_note(const std::filesystem::path& file) {
    // FILE_SHARE_WRITE is needed because the lock holder has the file open for writing; without it
    // this open would fail while the lock is held.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    char buffer[1024];
    DWORD got = 0;
    std::string note;
    // A single read takes at most 1024 bytes, so a longer note is cut there; a failed read gives
    // an empty string.
    if (ReadFile(h, buffer, sizeof buffer, &got, nullptr)) note.assign(buffer, got);
    CloseHandle(h);
    return note;
}

}  // namespace tolvaren::platform
