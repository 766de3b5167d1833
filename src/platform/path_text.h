// Paths as text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::platform {

// A path is kept as the system's own string (bytes on Linux,
// UTF-16 on Windows); the database and messages want bytes. Any thread.

// The path as bytes: UTF-8 when the path is valid Unicode. Otherwise bytes
// that are not valid UTF-8 and that path_from_bytes turns back into the same
// path: the raw bytes on Linux; on Windows UTF-8 extended to unpaired
// surrogates (WTF-8), so no file name is lost.
std::string path_to_bytes(const std::filesystem::path::string_type& path);

// The inverse of path_to_bytes. Bytes that no path gives (invalid UTF-8 on
// Windows) become U+FFFD replacement characters.
std::filesystem::path::string_type path_from_bytes(std::string bytes);

// path_from_bytes without a copy where the system's form is the bytes
// themselves (Linux); elsewhere the path is made in `scratch`. The result
// points into `bytes` or `scratch`.
std::basic_string_view<std::filesystem::path::value_type> path_view_from_bytes(
    std::string_view bytes, std::filesystem::path::string_type& scratch);

// The file name of `file` as UTF-8, or none when it is not valid Unicode
// (Linux: not UTF-8; Windows: an unpaired UTF-16 surrogate).
std::optional<std::string> file_name_text(const std::filesystem::path& file);

}  // namespace tolvaren::platform
