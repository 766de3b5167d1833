/*
 * Passes paths to byte strings and back unchanged, since a Linux path is bytes already. Only a
 * file name wanted as text is checked, and refused unless valid UTF-8.
 */
#include "platform/path_text.h"

#include "util/text.h"

namespace tolvaren::platform {

std::string path_to_bytes(const std::filesystem::path::string_type& path) { return path; }

std::filesystem::path::string_type path_from_bytes(std::string bytes) { return bytes; }

std::string_view path_view_from_bytes(std::string_view bytes, std::string&) { return bytes; }

std::optional<std::string> file_name_text(const std::filesystem::path& file) {
    std::string name = file.filename().native();
    if (!is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace tolvaren::platform
