// Search terms from file names.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <utility>

#include "retag/search_terms.h"
#include "tags/tags.h"
#include "util/text.h"

namespace tolvaren {

namespace {

// A right part that starts with one of these is a version note, not a title.
constexpr std::array<std::string_view, 8> VERSION_WORDS = {
    "remaster", "deluxe", "live at", "live from", "instrumental", "acoustic", "demo", "radio edit",
};

constexpr std::string_view YOUTUBE_MARK = "(youtube)";
constexpr std::string_view SEPARATOR = " - ";

bool is_ascii(std::string_view s) noexcept {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Byte position in `text` of the first occurrence of `lower_pattern` in the
// lower-cased text. Lower-casing can change byte lengths before the match
// ("İ" becomes "i̇"), so the position is mapped back through ICU's record of
// the edits it made.
std::optional<size_t> find_ignoring_case(std::string_view text, std::string_view lower_pattern) {
    if (is_ascii(text)) {
        std::string lower(text);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const size_t at = lower.find(lower_pattern);
        return at == std::string::npos ? std::nullopt : std::optional<size_t>(at);
    }
    std::string lower;
    icu::StringByteSink<std::string> sink(&lower);
    icu::Edits edits;
    UErrorCode err = U_ZERO_ERROR;
    // "" is the root locale (no Turkish or Lithuanian rules).
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, &edits,
                              err);
    if (U_FAILURE(err)) return std::nullopt;
    const size_t at = lower.find(lower_pattern);
    if (at == std::string::npos) return std::nullopt;
    auto it = edits.getFineIterator();
    const int32_t source = it.sourceIndexFromDestinationIndex(static_cast<int32_t>(at), err);
    if (U_FAILURE(err) || source < 0) return std::nullopt;
    return static_cast<size_t>(source);
}

// The file name without its extension (from the last "." on, unless that "."
// starts the name); empty when there is no name or the stem is not valid
// Unicode. The extension is cut in the system's own form of the name, so that
// bytes there that are not text do not cost the stem.
std::string file_stem(const std::filesystem::path& path) {
    using Native = std::filesystem::path::string_type;
    Native name = path.filename().native();
    const size_t dot = name.rfind(static_cast<Native::value_type>('.'));
    if (dot != Native::npos && dot > 0) name.resize(dot);
    return file_name_text(std::filesystem::path(std::move(name))).value_or(std::string());
}

bool is_version_note(std::string_view text) {
    const std::string lower = to_lower(text);
    for (std::string_view word : VERSION_WORDS)
        if (lower.starts_with(word)) return true;
    return false;
}

bool has_letter_or_digit(std::string_view text) {
    int32_t at = 0;
    const auto size = static_cast<int32_t>(text.size());
    while (at < size) {
        UChar32 c = 0;
        U8_NEXT(text.data(), at, size, c);
        if (c >= 0 && u_isalnum(c)) return true;
    }
    return false;
}

}  // namespace

bool worth_looking_up(const SearchTerms& terms) { return has_letter_or_digit(terms.title); }

std::string_view strip_track_number(std::string_view text) {
    text = trim(text);
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3) return text;
    const std::string_view rest = text.substr(digits);
    if (rest.starts_with(SEPARATOR)) {
        const std::string_view after = trim(rest.substr(SEPARATOR.size()));
        if (!after.empty() && !is_version_note(after)) return after;
        return text;
    }
    if (rest.starts_with(". ")) {
        const std::string_view after = trim(rest.substr(1));
        return after.empty() ? text : after;
    }
    if (digits == 2 && text[0] == '0' && rest.starts_with(' ')) {
        const std::string_view after = trim(rest);
        return after.empty() ? text : after;
    }
    return text;
}

std::string strip_featuring(std::string_view text) {
    static constexpr std::pair<std::string_view, char> kNotes[] = {{"(feat.", ')'}, {"[feat.", ']'}};
    std::string s(text);
    for (const auto& [pattern, closer] : kNotes) {
        while (const auto at = find_ignoring_case(s, pattern)) {
            // Brackets inside the note are not counted: the first closer ends it.
            const size_t close = s.find(closer, *at);
            if (close == std::string::npos) break;
            s.erase(*at, close + 1 - *at);
        }
    }
    return std::string(trim(s));
}

SearchTerms derive_search_terms(const std::filesystem::path& path) {
    std::string stem = file_stem(path);
    if (const size_t at = stem.find(DOWNLOAD_SITE_SUFFIX); at != std::string::npos) stem.resize(at);
    if (const auto at = find_ignoring_case(stem, YOUTUBE_MARK)) stem.resize(*at);
    // "02 - Title", "02. Artist - Title": the album's order, not the song's name.
    const std::string_view s = strip_track_number(stem);

    const size_t sep = s.find(SEPARATOR);
    if (sep == std::string_view::npos) return {strip_featuring(s), std::nullopt};
    const std::string_view left = trim(s.substr(0, sep));
    const std::string_view right = trim(s.substr(sep + SEPARATOR.size()));
    // "Title - Remastered 2011": the version note goes, the left part is the title.
    if (is_version_note(right)) return {strip_featuring(left), std::nullopt};
    // "Artist - 02 Title"
    return {strip_featuring(strip_track_number(right)), strip_featuring(left)};
}

}  // namespace tolvaren
