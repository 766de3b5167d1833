// Unicode text helpers. All texts are UTF-8 in std::string.
#pragma once

#include <string>
#include <string_view>

namespace tolvaren {

// Full Unicode lower-casing with root-locale rules ("İ" becomes "i̇", final
// sigma is handled). Invalid UTF-8 sequences are replaced by U+FFFD first.
std::string to_lower(std::string_view text);

// Appends to_lower(text) to `out`, in place (no temporary string for valid UTF-8).
void append_lower(std::string& out, std::string_view text);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view text) noexcept;

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs).
bool is_valid_utf8(std::string_view bytes) noexcept;

// `bytes` with every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of the code point `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

// The UTF-8 form of a sequence of code points.
std::string to_utf8(std::u32string_view text);

}  // namespace tolvaren
