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
// the download-site suffix and a "(youtube)" mark cut off, a leading track
// number dropped (see strip_track_number), split at the first " - " unless
// the right part is a version note ("Remastered 2011", "Live at …"), a
// track number at the start of the title dropped, featuring notes removed.
// Uses nothing but the name. Pure; any thread.
SearchTerms derive_search_terms(const std::filesystem::path& path);

// Whether the terms are worth a lookup: a title without a single letter or
// digit (in any script), such as "" or "-", would make the service answer
// with some recording that has nothing to do with the file. Pure.
bool worth_looking_up(const SearchTerms& terms);

// `text` (trimmed) without the track number a file name starts with, when it
// plainly is one: one to three digits followed by " - " ("02 - Fjord
// Lights", unless a version note follows: "1979 - Remastered" names the
// song "1979"), one to three digits followed by ". " ("2. Fjord Lights"), or
// two digits starting with 0 followed by a space ("02 Fjord Lights"). A bare
// number without a leading zero stays, as song titles begin with one
// ("99 Luftballons", "7 Rings", "1979"); so does a decimal ("2.0"). Pure.
std::string_view strip_track_number(std::string_view text);

// `text` without its "(feat. …)" and "[feat. …]" notes (matched ignoring case,
// each up to the first closing bracket), trimmed of white space. A note
// without a closing bracket stays. Pure; any thread.
std::string strip_featuring(std::string_view text);

}  // namespace tolvaren
