// The few operating-system facilities the program needs, one implementation
// per platform (linux.cpp, windows.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::platform {

// The per-user folder that holds application data: the roaming application-data
// folder on Windows; $XDG_DATA_HOME, else ~/.local/share on Linux. "." when
// none can be found.
std::filesystem::path data_base_dir();

// data_base_dir() joined with "tolvaren".
std::filesystem::path data_dir();

// Names the calling thread (shown by debuggers and `top -H`). Best effort.
void set_thread_name(const char* name) noexcept;

// Shows the desktop's choose-a-folder dialog without an owner window and blocks
// until it closes. Returns the chosen folder, or nothing when the user
// cancelled or no dialog could be shown. Runs on the "folder-dialog" thread.
std::optional<std::filesystem::path> pick_folder();

// What makes a folder the same folder however it was reached (through links
// or junctions): device and inode on Linux, volume and file index on Windows.
struct FolderId {
    uint64_t volume = 0;
    uint64_t file = 0;
    friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// The identity of the folder `dir` (links followed), or none when it cannot
// be read. Any thread.
std::optional<FolderId> folder_id(const std::filesystem::path& dir);

// What tells whether a file is still the one that was read: which file it
// is (device and inode on Linux, volume serial and file index on Windows),
// its size, the time its content was last written, and the time anything
// about it last changed (which a program that sets the write time back
// cannot set back).
struct FileStamp {
    uint64_t volume = 0;
    uint64_t file = 0;
    uint64_t size = 0;
    int64_t written_ns = 0;
    int64_t changed_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of `file` (links followed), or the system's description of why
// it cannot be read. Any thread.
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& file);

// Replacing a file safely: a complete new copy is made beside it, flushed to
// disk and renamed over it, so that a crash at any moment leaves either the
// old or the new file. Any thread; every failure is the system's description.

// Fails when the user may not change `file`: it has the read-only attribute
// (no write permission bit on Linux, which stops even root here) or the
// system denies this user writing to it. Nothing is changed.
std::expected<void, std::string> check_writable(const std::filesystem::path& file);

// Why a new file could not be made: `exists` when the name is taken.
struct CreateError {
    bool exists = false;
    std::string text;  // the system's description
};

// Creates `file`, new and empty; fails when anything has that name already.
std::expected<void, CreateError> create_new_file(const std::filesystem::path& file);

// Replaces the content of `to`, an existing file, by a copy of `from`'s.
std::expected<void, std::string> copy_file_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Gives `to` the permission bits (Windows: the attributes) of `from`; on
// Linux also its owner, group and extended attributes (access lists
// included). Fails with "file is read-only" when this user may not give
// `to` the owner, group or an attribute `from` has.
std::expected<void, std::string> copy_permissions(const std::filesystem::path& from, const std::filesystem::path& to);

// Forces the file's data and metadata out to the storage device.
std::expected<void, std::string> flush_to_disk(const std::filesystem::path& file);

// Puts `source` in place of `target` (both in the same folder) in one atomic
// step, and makes that change itself durable.
std::expected<void, std::string> replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Paths as text. A path is kept as the system's own string (bytes on Linux,
// UTF-16 on Windows); the database and messages want bytes. Any thread.

// The path as bytes: UTF-8 when the path is valid Unicode. Otherwise bytes
// that are not valid UTF-8 and that path_from_bytes turns back into the same
// path: the raw bytes on Linux; on Windows UTF-8 extended to unpaired
// surrogates (WTF-8), so no file name is lost.
std::string path_to_bytes(const std::filesystem::path::string_type& path);

// The inverse of path_to_bytes. Bytes that no path gives (invalid UTF-8 on
// Windows) become U+FFFD replacement characters.
std::filesystem::path::string_type path_from_bytes(std::string bytes);

// The file name of `file` as UTF-8, or none when it is not valid Unicode
// (Linux: not UTF-8; Windows: an unpaired UTF-16 surrogate).
std::optional<std::string> file_name_text(const std::filesystem::path& file);

// Opens a file for reading ("rb") or for reading and writing ("rb+"),
// whatever characters its path holds. While it is open, other programs (and
// threads) may still read, write, rename and delete the file, as on Linux.
// Null with errno set on failure.
std::FILE* open_file(const std::filesystem::path& file, bool writable);

// Opens a file for writing from its start, created if missing and emptied
// if not. Null with errno set on failure.
std::FILE* open_file_for_writing(const std::filesystem::path& file);

// Forces what was written through a stdio stream (already flushed from its
// buffer) out to the storage device.
std::expected<void, std::string> flush_file(std::FILE* file);

// Moves a stdio stream's position and reads it, with 64-bit offsets on every
// system. Return 0 / the position, or -1 with errno set, like fseek / ftell.
int seek_file(std::FILE* file, int64_t offset, int whence) noexcept;
int64_t tell_file(std::FILE* file) noexcept;

// Cuts a file open for writing (its stdio buffer already flushed) to
// `length` bytes, or extends it with zeros.
std::expected<void, std::string> truncate_file(std::FILE* file, int64_t length);

// One face of an installed outline font file (TrueType or CFF).
struct FontFace {
    std::filesystem::path file;
    int index = 0;  // the face within a collection (.ttc)
    // Whether the face has a glyph for a character. Cheap after the first
    // call; the font's character map may be read on that first call.
    std::function<bool(char32_t)> covers;
};

// The installed fonts the screens draw with, in fallback order: the
// desktop's proportional sans-serif face first, then faces that add
// symbols, emoji and other scripts. Empty when none can be found. UI thread.
std::vector<FontFace> font_faces();

// An italic or oblique face of that proportional family, or none. UI thread.
std::optional<FontFace> italic_font_face();

// Whether face `index` of a font file is of normal weight (Semilight to
// Medium) and upright, or slanted when `italic`, by what the face says of
// itself rather than by its name. False when it cannot be read. Any thread.
bool is_regular_face(const std::filesystem::path& file, int index, bool italic = false);

}  // namespace tolvaren::platform
