#include "util/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace tolvaren {

namespace {

bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_ascii(bytes) || is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto length = static_cast<int32_t>(bytes.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(bytes.data() + start, static_cast<size_t>(i - start));
        }
    }
    return out;
}

namespace {

// One case map per thread, root locale: UTF-8 in, UTF-8 out, no UTF-16
// detour. Null when ICU cannot give one.
UCaseMap* case_map() {
    struct CaseMap {
        UCaseMap* map = nullptr;
        CaseMap() {
            UErrorCode err = U_ZERO_ERROR;
            map = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
            if (U_FAILURE(err)) map = nullptr;
        }
        ~CaseMap() { ucasemap_close(map); }
    };
    thread_local CaseMap cm;
    return cm.map;
}

// Appends the lower-casing of `valid` (valid UTF-8) to `out`, written in
// place: loading a large library lower-cases a million texts, and a
// temporary string for each one cost more than the case mapping.
void append_lower_utf8(std::string& out, std::string_view valid) {
    UCaseMap* map = case_map();
    const size_t start = out.size();
    if (map == nullptr) {
        out.append(valid);
        return;
    }
    // Lower-casing can grow a text (İ becomes i + combining dot): retry with
    // the size ICU asks for.
    size_t room = valid.size() + 16;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(start + room);
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = ucasemap_utf8ToLower(map, out.data() + start, static_cast<int32_t>(room), valid.data(),
                                               static_cast<int32_t>(valid.size()), &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            room = static_cast<size_t>(n) + 1;
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(start + static_cast<size_t>(n));
        return;
    }
    out.resize(start);
    out.append(valid);
}

void ascii_lower_from(std::string& out, size_t start) {
    for (size_t i = start; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
}

// The lower case of every character of the Basic Multilingual Plane, from
// ICU's own mapping, made once: a large library lower-cases millions of
// texts as it loads, and asking ICU for each took a third of that. Full
// lower-casing in the root locale maps each character on its own to a
// single one, except İ (to two) and Σ (ς at the end of a word): those, and
// a character whose lower case lies beyond the plane, are marked kByIcu, and
// a text holding one is lower-cased by ICU.
class LowerTable {
public:
    static constexpr char16_t kByIcu = 0xD800;  // a surrogate: never a character's lower case

    LowerTable() : to_(0x10000) {
        for (UChar32 c = 0; c < 0x10000; ++c) {
            const UChar32 lower = u_tolower(c);
            const bool contextual = c == 0x0130 || c == 0x03A3;
            to_[static_cast<size_t>(c)] = contextual || lower > 0xFFFF || U_IS_SURROGATE(lower)
                                              ? kByIcu
                                              : static_cast<char16_t>(lower);
        }
    }
    char16_t operator[](char32_t c) const noexcept { return to_[c]; }

private:
    std::vector<char16_t> to_;
};

const LowerTable& lower_table() {
    static const LowerTable table;
    return table;
}

// Appends the lower-casing of `text` through the table and returns true, or
// returns false (leaving `out` as it was) when the text needs ICU: a
// character the table marks, one beyond the plane, or bytes that are not
// valid UTF-8.
bool append_lower_by_table(std::string& out, std::string_view text) {
    const LowerTable& table = lower_table();
    const size_t start = out.size();
    // A character's lower case takes at most half as many bytes again (two
    // bytes become three, as Ⱥ to ⱥ).
    out.resize(start + text.size() + text.size() / 2 + 3);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            *dst++ = b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b - 'A' + 'a') : b;
            ++i;
            continue;
        }
        char32_t c;
        size_t length;
        if (b >= 0xC2 && b <= 0xDF && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
            c = (char32_t{b} & 0x1F) << 6 | (s[i + 1] & 0x3F);
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n && (s[i + 1] & 0xC0) == 0x80 && (s[i + 2] & 0xC0) == 0x80) {
            c = (char32_t{b} & 0x0F) << 12 | char32_t{s[i + 1] & 0x3Fu} << 6 | (s[i + 2] & 0x3F);
            if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) break;  // overlong, or a surrogate
            length = 3;
        } else {
            break;  // beyond the plane, or not UTF-8
        }
        const char16_t lower = table[c];
        if (lower == LowerTable::kByIcu) break;
        i += length;
        if (lower < 0x80) {
            *dst++ = static_cast<unsigned char>(lower);
        } else if (lower < 0x800) {
            *dst++ = static_cast<unsigned char>(0xC0 | (lower >> 6));
            *dst++ = static_cast<unsigned char>(0x80 | (lower & 0x3F));
        } else {
            *dst++ = static_cast<unsigned char>(0xE0 | (lower >> 12));
            *dst++ = static_cast<unsigned char>(0x80 | ((lower >> 6) & 0x3F));
            *dst++ = static_cast<unsigned char>(0x80 | (lower & 0x3F));
        }
    }
    if (i < n) {
        out.resize(start);
        return false;
    }
    out.resize(static_cast<size_t>(reinterpret_cast<char*>(dst) - out.data()));
    return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
    std::string out;
    append_lower(out, text);
    return out;
}

void append_lower(std::string& out, std::string_view text) {
    const size_t start = out.size();
    if (is_ascii(text)) {
        out.append(text);
        ascii_lower_from(out, start);
    } else if (append_lower_by_table(out, text)) {
        return;
    } else if (is_valid_utf8(text)) {
        append_lower_utf8(out, text);
    } else {
        append_lower_utf8(out, to_utf8_lossy(text));
    }
}

std::string_view trim(std::string_view text) noexcept {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = i;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = i;
    }
    return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

void append_utf8(std::string& out, char32_t c) {
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(buf, static_cast<size_t>(n));
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) append_utf8(out, c);
    return out;
}

}  // namespace tolvaren
