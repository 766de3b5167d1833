// Search terms from file names.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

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

}  // namespace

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
    const std::string_view s = trim(stem);

    const size_t sep = s.find(SEPARATOR);
    if (sep == std::string_view::npos) return {strip_featuring(s), std::nullopt};
    const std::string_view left = trim(s.substr(0, sep));
    const std::string_view right = trim(s.substr(sep + SEPARATOR.size()));
    const std::string lower_right = to_lower(right);
    for (std::string_view word : VERSION_WORDS) {
        // "Title - Remastered 2011": the version note goes, the left part is the title.
        if (lower_right.starts_with(word)) return {strip_featuring(left), std::nullopt};
    }
    return {strip_featuring(right), strip_featuring(left)};
}

}  // namespace tolvaren
