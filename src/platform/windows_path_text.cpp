/*
 * Converts paths between Windows' UTF-16 and UTF-8 bytes. Unpaired surrogates, which Windows
 * allows in names, are carried as three-byte sequences, so such a path survives the trip to bytes
 * and back. Malformed bytes become U+FFFD instead, and that direction cannot be undone. Only
 * file_name_text refuses names that are not well-formed UTF-16.
 */
#include "platform/path_text.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace tolvaren::platform {

namespace {

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(wchar_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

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
    out.reserve(wide.size());
    paired = true;
    for (size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        if (is_high_surrogate(c) && i + 1 < wide.size() && is_low_surrogate(wide[i + 1])) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // U+1F600, which append_utf8 writes as F0 9F 98 80.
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

std::string path_to_bytes(const std::filesystem::path::string_type& path) {
    bool paired = true;
    return wide_to_bytes(path, paired);
}

std::filesystem::path::string_type path_from_bytes(std::string bytes) {
    std::wstring out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        const unsigned char b = *p;
        // The lead byte tells how many continuation bytes follow; -1 marks a byte that cannot
        // lead, such as a stray 0x80.
        const int extra = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        // The lead and all its continuation bytes must fit, so a sequence cut off by the end is
        // rejected before p[i] is read.
        bool ok = extra >= 0 && end - p > extra;
        for (int i = 1; ok && i <= extra; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            c = (c << 6) | (p[i] & 0x3F);
        }
        // Overlong forms and values past U+10FFFF are no path's bytes.
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Testing ok first also keeps an extra of -1 from indexing kMin. C0 80 decodes to 0, below
        // the two-byte minimum 0x80, and is refused.
        ok = ok && c >= kMin[extra] && c <= 0x10FFFF;
        if (!ok) {
            out += L'\xFFFD';
            // Only one byte is skipped, so decoding resumes at the very next one: C0 80 yields two
            // U+FFFD, and a valid character after a broken lead is kept.
            ++p;
            continue;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            // Splits the value above 0x10000 into ten-bit halves: U+1F600 leaves 0xF600, giving
            // D83D and DE00.
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);  // an encoded unpaired surrogate comes back as itself
        }
    }
    return out;
}

// The view points into scratch, so it holds only while scratch lives and is unchanged; a second
// call with the same scratch invalidates the first view.
std::wstring_view path_view_from_bytes(std::string_view bytes, std::wstring& scratch) {
    scratch = path_from_bytes(std::string(bytes));
    return scratch;
}

// Returns nullopt for an unpaired surrogate, whereas a path without a file name gives an empty
// string.
std::optional<std::string> file_name_text(const std::filesystem::path& file) {
    bool paired = true;
    std::string name = wide_to_bytes(file.filename().native(), paired);
    if (!paired) return std::nullopt;
    return name;
}

}  // namespace tolvaren::platform
