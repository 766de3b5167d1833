// Windows implementation of the platform layer. Compiled only on Windows.
#include "platform/platform.h"
#include "platform/windows_error.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace tolvaren::platform {

std::filesystem::path data_base_dir() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    // The fallback when the shell names no roaming folder: the working directory, so that
    // data_dir() then gives "./tolvaren".
    std::filesystem::path result(".");
    if (SUCCEEDED(hr) && raw != nullptr) {
        result = std::filesystem::path(std::wstring(raw, static_cast<size_t>(lstrlenW(raw))));
    }
    // The shell allocates the string even on some failures; free it either way.
    CoTaskMemFree(raw);
    return result;
}

std::filesystem::path data_dir() { return data_base_dir() / "tolvaren"; }

void set_thread_name(const char* name) noexcept {
    // Windows 10 1607 and later; looked up so that older systems run without it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up on the first call only; later calls from any thread reuse the pointer, null
    // included.
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr) return;
    wchar_t wide[64];
    // The length -1 makes the terminator part of the conversion. A name that needs more than 64
    // units with it gives n = 0, and the thread keeps the name it had.
    int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n > 0) set_description(GetCurrentThread(), wide);
}

}  // namespace tolvaren::platform

namespace tolvaren::platform {

namespace {

// Releases a COM interface pointer.
template <class T>
struct ComPtr {
    // Open to callers because creating functions write through &p. It must still be null at that
    // point: an earlier pointer would be overwritten without its Release.
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
};

// Keeps COM initialised (apartment-threaded) on this thread for its lifetime.
struct ComApartment {
    // S_FALSE (COM was already initialised on this thread) is a success too and needs its own
    // CoUninitialize. A thread already in the multithreaded apartment gives a failure, which must
    // not be balanced by one; hence the SUCCEEDED test in the destructor.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ComApartment() = default;
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Frees a string the shell allocated.
struct CoString {
    PWSTR p = nullptr;
    ~CoString() { CoTaskMemFree(p); }
};

// Needs COM initialised on the calling thread, and blocks that thread in Show until the user is
// done. Cancelling and failing both come back as nullopt.
std::optional<std::filesystem::path> show_folder_dialog() {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog.p->GetOptions(&options))) return std::nullopt;
    // Added to the dialog's default options rather than replacing them. FOS_FORCEFILESYSTEM keeps
    // out items without a path on disk, for which SIGDN_FILESYSPATH below would have nothing to
    // return.
    if (FAILED(dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) return std::nullopt;
    // No owner window: the main window stays usable while the dialog is open.
    if (FAILED(dialog.p->Show(nullptr))) return std::nullopt;  // cancelled or failed
    ComPtr<IShellItem> item;
    if (FAILED(dialog.p->GetResult(&item.p))) return std::nullopt;
    CoString path;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path.p)) || path.p == nullptr) return std::nullopt;
    return std::filesystem::path(std::wstring(path.p, static_cast<size_t>(lstrlenW(path.p))));
}

}  // namespace

std::optional<std::filesystem::path> pick_folder() {
    ComApartment com;
    if (FAILED(com.hr)) return std::nullopt;
    // The dialog's COM objects are released before COM is uninitialised.
    return show_folder_dialog();
}

}  // namespace tolvaren::platform

namespace tolvaren::platform {

std::string windows_error_text(DWORD code) {
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
    // here, which is why the address of the pointer is passed as if it were the buffer. It stays
    // null when there is no message, and LocalFree accepts that.
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring wide = n > 0 ? std::wstring(buffer, n) : std::wstring();
    LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    std::string text;
    // The first call only measures, the second fills. An empty message gives size 0, so text stays
    // empty and the numbered fallback below is used.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    }
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

namespace {

std::unexpected<std::string> win_error(DWORD code) { return std::unexpected(windows_error_text(code)); }

// Must come right after the failed call, before anything else can set the thread's error. In a
// return statement it runs before the destructor of a local Handle, so CloseHandle cannot disturb
// the code.
std::unexpected<std::string> last_error() { return win_error(GetLastError()); }

// A file handle closed when it goes out of scope.
struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE handle) noexcept : h(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

// Tests by really opening the file for writing, which also covers access rights that the
// attributes do not show. OPEN_EXISTING neither creates the file nor changes its content.
std::expected<void, std::string> check_writable(const std::filesystem::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // The open below would fail for such a file as well, but only with a general "access denied".
    if (attributes & FILE_ATTRIBUTE_READONLY) return std::unexpected(std::string("file is read-only"));
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    return {};
}

// CREATE_NEW checks for the name and takes it in one step, so of two callers racing for the same
// name only one succeeds. The file is left behind empty and closed.
std::expected<void, CreateError> create_new_file(const std::filesystem::path& file) {
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) {
        // Kept in a variable because it is used twice: to tell a name already taken from other
        // failures, and for the text.
        const DWORD code = GetLastError();
        return std::unexpected(CreateError{code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS, win_error(code).error()});
    }
    return {};
}

std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file) {
    // Asking for attributes alone does not conflict with a program that has the file open without
    // sharing it.
    Handle h(CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return last_error();
    // A second query, because BY_HANDLE_FILE_INFORMATION has no ChangeTime.
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic)) return last_error();
    // File times count 100 ns steps.
    return FileStamp{info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                     (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                     basic.LastWriteTime.QuadPart * 100, basic.ChangeTime.QuadPart * 100};
}

std::expected<void, std::string> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    // FALSE lets the copy replace an existing target.
    if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return last_error();
    return {};
}

std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to) {
    const DWORD attributes = GetFileAttributesW(from.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
    // The read-only attribute is not among those kept, so a read-only `from` does not make `to`
    // read-only.
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    // The call replaces the whole set of attributes, and "none" has to be written as
    // FILE_ATTRIBUTE_NORMAL. Read-only plus archive (0x21) becomes archive (0x20); read-only alone
    // (0x01) leaves 0 and becomes NORMAL.
    if (!SetFileAttributesW(to.c_str(), (attributes & kKept) != 0 ? attributes & kKept : FILE_ATTRIBUTE_NORMAL))
        return last_error();
    return {};
}

std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file) {
    // FlushFileBuffers needs a handle with write access, though nothing is written here. Data
    // still in a program's own stdio buffer is not reached, so the writer has to flush or close
    // its stream first.
    Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return last_error();
    if (!FlushFileBuffers(h.h)) return last_error();
    return {};
}

// Source and target must be on the same volume: without MOVEFILE_COPY_ALLOWED a move across
// volumes fails. MOVEFILE_WRITE_THROUGH holds the return back until the move has reached the disk.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target) {
    // Fails (sharing violation) while another program holds the target open
    // without FILE_SHARE_DELETE: the old file then stays as it is.
    if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return last_error();
    return {};
}

}  // namespace tolvaren::platform

namespace tolvaren::platform {

std::optional<FolderId> folder_id(const std::filesystem::path& dir) {
    // A folder is opened with backup semantics; links and junctions are followed.
    Handle h(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h.h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h.h, &info)) return std::nullopt;
    // Volume and file index together name the folder itself, so two paths that lead to it, one
    // through a link perhaps, give equal ids. The index comes in two halves: high 1 and low 2 make
    // 0x100000002.
    return FolderId{info.dwVolumeSerialNumber,
                    (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Appends `c`, at most 0x10FFFF, in the shortest form that holds it: 0xE9 becomes C3 A9.
// Surrogates are not refused: 0xD800 becomes ED A0 80, which wide_to_bytes relies on.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; an unpaired surrogate is encoded like any other code
// point (WTF-8) and reported through `paired`.
std::string wide_to_bytes(std::wstring_view wide, bool& paired) {
    std::string out;
    // A lower bound: each unit gives at least one byte, up to three outside a pair, and a pair
    // gives four.
    out.reserve(wide.size());
    paired = true;
    for (size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        if (is_high_surrogate(c) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (wide[i + 1] - 0xDC00));
            ++i;
            continue;
        }
        if (is_high_surrogate(c) || is_low_surrogate(c)) paired = false;
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

// Loses nothing: unpaired surrogates are encoded as well, and path_from_bytes turns the result
// back into the same path. That is why `paired` is ignored here.
std::string path_to_bytes(const std::filesystem::path::string_type& path) {
    bool paired = true;
    return wide_to_bytes(path, paired);
}

std::filesystem::path::string_type path_from_bytes(std::string bytes) {
    std::wstring out;
    // Enough for any input: no byte gives more than one unit, and four bytes give at most two.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char b = *p;
        // The number of bytes that follow the lead byte; -1 for a byte that cannot lead, such as a
        // stray 0x80.
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // Checked before the loop, so that p[i] never reads past the end when a sequence is cut
        // off.
        bool ok = extra >= 0 && end - p > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            c = (c << 6) | (p[i] & 0x3F);
        }
        // Overlong forms and values past U+10FFFF are no path's bytes.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // `ok` is tested first because `extra` may be -1, which must not index kMin. C0 80 decodes
        // to 0, below the 0x80 a two-byte form must reach, and is refused.
        ok = ok && c >= kMin[extra] && c <= 0x10FFFF;
        if (!ok) {
            out += L'\xFFFD';
            // Only one byte is skipped, so that a good character after a broken sequence survives:
            // E2 41 gives U+FFFD and then "A".
            ++p;
            continue;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            // The reverse of the pairing in wide_to_bytes: 0x1F600 gives D83D and DE00.
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);  // an encoded unpaired surrogate comes back as itself
        }
    }
    return out;
}

std::optional<std::string> file_name_text(const std::filesystem::path& file) {
    bool paired = true;
    std::string name = wide_to_bytes(file.filename().native(), paired);
    // The bytes of an unpaired surrogate are not valid UTF-8, so such a name has no text.
    if (!paired) return std::nullopt;
    return name;
}

std::FILE* open_file(const std::filesystem::path& file, bool writable) {
    // _wfopen would refuse others the right to rename or delete the file
    // while it is open (the player holds a file for as long as it plays).
    const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    HANDLE h = CreateFileW(file.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // Callers get errno, as from fopen; a file that another program refuses to share counts as
        // EACCES.
        errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT
                : code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ? EACCES
                                                                                  : EIO;
        return nullptr;
    }
    // From here the descriptor owns the handle; until then a failure has to close the handle
    // itself. _O_BINARY keeps line ends and 0x1A bytes untouched.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), writable ? _O_RDWR | _O_BINARY : _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, writable ? "rb+" : "rb");
    if (f == nullptr) _close(fd);  // closes the handle too
    return f;
}

// long has 32 bits on Windows, so plain fseek and ftell could not go past 2 GB.
int seek_file(std::FILE* file, int64_t offset, int whence) noexcept { return _fseeki64(file, offset, whence); }

int64_t tell_file(std::FILE* file) noexcept { return _ftelli64(file); }

std::FILE* open_file_for_writing(const std::filesystem::path& file) {
    // CREATE_ALWAYS empties an existing file at once, before anything is written.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : EIO;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (f == nullptr) _close(fd);
    return f;
}

std::expected<void, std::string> flush_file(std::FILE* file) {
    // Works on the system's handle below the stream: bytes still in the stdio buffer are not
    // included, so fflush has to come first.
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file))))) return last_error();
    return {};
}

std::expected<void, std::string> truncate_file(std::FILE* file, int64_t length) {
    // Returns an errno value and not a Windows error code, hence strerror. A length beyond the end
    // extends the file with zeros.
    const errno_t e = _chsize_s(_fileno(file), length);
    if (e != 0) return std::unexpected(std::string(std::strerror(e)));
    return {};
}

}  // namespace tolvaren::platform
