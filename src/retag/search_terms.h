// Search terms from a file name of the form "Artist - Title": what the
// re-tag job looks up for each file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvaren {

// The mark a download site leaves at the end of its file names; it and
// everything after it are cut off (compared case-sensitively).
inline constexpr std::string_view DOWNLOAD_SITE_SUFFIX = "_mp3juices.cc";

// What to search for, from a file name of the form "Artist - Title".
struct SearchTerms {
    std::string title;                  // may be empty
    std::optional<std::string> artist;  // absent when the name gives none; may be present and empty

    friend bool operator==(const SearchTerms&, const SearchTerms&) = default;
};

// The title and artist that `path`'s file name (without extension) names:
// the download-site suffix and a "(youtube)" mark cut off, split at the first
// " - " unless the right part is a version note ("Remastered 2011", "Live
// at …"), featuring notes removed. Uses nothing but the name. Pure; any thread.
SearchTerms derive_search_terms(const std::filesystem::path& path);

// `text` without its "(feat. …)" and "[feat. …]" notes (matched ignoring case,
// each up to the first closing bracket), trimmed of white space. A note
// without a closing bracket stays. Pure; any thread.
std::string strip_featuring(std::string_view text);

}  // namespace tolvaren
