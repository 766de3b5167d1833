// The re-tag job: search terms derived from a file name, the MusicBrainz
// lookup (library/musicbrainz.h), the crash-safe tag writer, and the loop of
// the "tagger" thread that ties them together and reports to the UI thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "library/musicbrainz.h"
#include "library/track.h"
#include "util/channel.h"

namespace tolvaren {

// ---- Search terms -------------------------------------------------------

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

// ---- Writing tags -------------------------------------------------------

// Writes the match into the file's tag: the format's primary tag, else the
// first tag the file has, else a new primary tag. The title is always set,
// artist and album only when the match has them; other fields and other tags
// stay. The file is replaced as a whole by a flushed copy (original
// permissions, owner, group and extended attributes kept), so it is never
// left half-written; the copy is read back first and must hold the same
// audio and the new tags. Succeeds without touching the file when it already
// holds exactly these values. Fails with a text, the file unchanged and the
// copy removed, when it cannot be parsed, the user may not write it or keep
// its owner and group ("file is read-only"), it was changed or replaced on
// disk meanwhile, any write fails (a full disk), or the program is quitting.
// `before_replace` runs just before the copy takes the original's place (a
// seam for tests). Any thread; the "tagger" thread calls it.
std::expected<void, std::string> write_tags(const std::filesystem::path& path, const RecordingMatch& match,
                                            const std::function<void()>& before_replace = {});

// ---- The job ------------------------------------------------------------

// Messages of the re-tag channel, tagger thread → UI thread.
namespace tag {
// One progress line for the sidebar: "<file name> → tagged", "… → not found"
// or "… → <error text>".
struct Progress {
    std::string text;
};
// New values for the library track with this path, sent only after they were
// written into the file. Artist and album are absent when the match had none:
// the track keeps its current ones (as the file does).
struct Tagged {
    PathString path;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
};
// Every path has been worked through.
struct Done {};
}  // namespace tag

using TagEvent = std::variant<tag::Progress, tag::Tagged, tag::Done>;

// The wait after every track and between the two lookups of one track: the
// service allows about one request a second from a client.
inline constexpr std::chrono::milliseconds PACING_DELAY{1200};

// A busy service (429 Too Many Requests, 503 Service Unavailable) slows the
// job down: the wait doubles after each busy answer up to MAX_PACING_DELAY,
// and is back to PACING_DELAY after the next answer that is read. A server's
// Retry-After lengthens the next wait, to MAX_RETRY_AFTER at most. A lookup
// that met a busy answer is made again after the wait, BUSY_RETRIES times at
// most, before its track is reported with the error.
inline constexpr std::chrono::milliseconds MAX_PACING_DELAY{30'000};
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{600};
inline constexpr int BUSY_RETRIES = 2;

// The progress line shown while the job waits for a busy service: "busy,
// waiting 45 s", "busy, waiting 10 min" (rounded up). Short enough for the
// sidebar's status row, which cuts lines longer than 22 bytes. Pure.
std::string busy_wait_line(std::chrono::milliseconds wait);

// What the job needs from the world, replaceable in tests.
struct TaggerEnv {
    using Lookup = std::function<LookupResult(const std::string& title, const std::optional<std::string>& artist)>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    // The real service at the build-time base.
    Lookup lookup = [](const std::string& title, const std::optional<std::string>& artist) {
        return lookup_recording(title, artist);
    };
    Sleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

// The "tagger" thread's body. For each path in order: derive the search
// terms, look them up (once more without the artist, PACING_DELAY later, when
// nothing was found with it), write a match into the file, send one Progress
// line (plus Tagged after a successful write), then wait PACING_DELAY. A file
// name that gives no title is not looked up: it is "not found" at once. Busy
// answers lengthen the waits as described at MAX_PACING_DELAY, each long wait
// announced with a busy_wait_line first; every wait goes through env.sleep. Ends
// with Done; returning drops `tx`, which closes the channel. A failed send is
// ignored and the job goes on. Started by the UI thread, e.g.
// std::thread(run_tagger, paths, tx, TaggerEnv{}).
void run_tagger(std::vector<PathString> paths, Sender<TagEvent> tx, TaggerEnv env);

}  // namespace tolvaren
