// The re-tag job: the loop of the "tagger" thread that derives each file's
// search terms (retag/search_terms.h), looks them up (retag/musicbrainz.h),
// writes the match (retag/tag_writer.h) and reports to the UI thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "library/track.h"
#include "platform/threads.h"
#include "retag/musicbrainz.h"
#include "retag/tag_writer.h"
#include "util/channel.h"

namespace tolvaren {

// The UI thread's answer to a tag::Record: the history record's id, or why
// the file must not be written (the refusal becomes the track's progress line).
struct RecordReply {
    std::optional<int64_t> id;
    std::string refusal;
};

// Messages of the re-tag channel, tagger thread → UI thread.
namespace tag {
// One progress line for the sidebar: "<file name> → tagged", "… → not found"
// or "… → <error text>", from the `number`th file of `total` (1-based; 0
// for a line not about the job's place, such as one of a test).
struct Progress {
    std::string text;
    size_t number = 0;
    size_t total = 0;
};
// New values for the library track with this path, sent only after they were
// written into the file. Artist and album are absent when the match had none:
// the track keeps its current ones (as the file does).
struct Tagged {
    PathString path;
    std::string title;
    std::optional<std::string> artist;
    std::optional<std::string> album;
    // The history record of the write, now done (none when no history is kept).
    std::optional<int64_t> history_id = std::nullopt;
    // What the file holds now (written, or found there already).
    std::optional<FileMark> mark = std::nullopt;
};
// The file at `path` still holds its mark's values under a new stamp (it was
// copied or touched): the mark to keep from now on.
struct Marked {
    PathString path;
    FileMark mark;
};
// The file at `path` is about to get `change`: the tagger waits for the
// reply, and replaces the file only once the change is recorded.
struct Record {
    PathString path;
    TagChange change;
    Sender<RecordReply> reply;
};
// The write recorded as `history_id` did not happen after all: the file
// keeps what it held.
struct Unrecorded {
    int64_t history_id = 0;
};
// The job has worked through the paths it was given and asks for the next
// batch (see TagPaths); an empty batch, or none, ends it.
struct MorePaths;
}  // namespace tag

// Paths for the job, with what the re-tag or a restore last left in each
// file, when the history knows (marks[i] for paths[i]; fewer marks than
// paths: none for the rest).
struct TagBatch {
    std::vector<PathString> paths;
    std::vector<std::optional<FileMark>> marks;
};

namespace tag {
struct MorePaths {
    Sender<TagBatch> reply;
};
// Every path has been worked through.
struct Done {};
}  // namespace tag

using TagEvent =
    std::variant<tag::Progress, tag::Tagged, tag::Marked, tag::Record, tag::Unrecorded, tag::MorePaths, tag::Done>;

// How a job treats a file that still holds what the re-tag or a restore last
// left in it. A file holding anything else was changed by the user or
// another program since: every job leaves it alone.
enum class TagRun {
    // "↻ Re-tag Library": looked up again, the service may know better now.
    Everything,
    // The run at every start: nothing new to learn, not looked up.
    Start,
};

// The paths a job works through, in order. A job over a large library gets
// them in batches, so that a re-tag that runs for days does not hold a copy
// of every path: with `more` set, the job asks for the next batch through
// tag::MorePaths once it has worked through `first`.
struct TagPaths {
    TagBatch first;
    bool more = false;
    TagRun run = TagRun::Everything;
    // How many paths the job works through in all, batches included: the
    // count its progress lines show.
    size_t total = 0;

    TagPaths(std::vector<PathString> all)  // NOLINT: every path at once
        : first{std::move(all), {}}, total(first.paths.size()) {}
    TagPaths(TagBatch batch, bool more_, TagRun run_, size_t total_ = 0)
        : first(std::move(batch)), more(more_), run(run_), total(std::max(total_, first.paths.size())) {}
};

// The status line of a progress line with its place in the job: "Re-tagging
// 12 / 52 · Song.mp3 → tagged". The count comes first, so the sidebar, which
// shortens long lines at their end, keeps it in view. A line without a place
// (number 0) is shown as it is. Pure.
std::string retag_status_line(const tag::Progress& progress);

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
    Sleep sleep = [](std::chrono::milliseconds d) { platform::sleep_unless_stopped(d); };
    // Whether every write is recorded first: the job sends tag::Record and
    // waits for the reply before the file is replaced.
    bool keep_history = false;
    // Runs after a record was accepted, before the file is replaced (a seam
    // for tests that end the process there).
    std::function<void()> after_record;
};

// The "tagger" thread's body. For each path in order: a file with a mark
// whose fields differ from it is left alone with the line "changed since the
// re-tag, left alone"; one that holds its mark is passed over at once in a
// TagRun::Start job (a new stamp is sent as Marked). Every other file: derive the search
// terms, look them up (once more without the artist, PACING_DELAY later, when
// nothing was found with it), write a match into the file, send one Progress
// line (plus Tagged, with the file's new mark, after a successful write),
// then wait PACING_DELAY. A file
// name whose title holds no letter or digit is not looked up: it is "not found" at once. Busy
// answers lengthen the waits as described at MAX_PACING_DELAY, each long wait
// announced with a busy_wait_line first; every wait goes through env.sleep.
// With env.keep_history, each write is first recorded through tag::Record
// (a refusal, a receiver gone or a stop while waiting for the answer stops
// that write), and a recorded write that fails afterwards is sent as
// tag::Unrecorded. Further batches are asked for as TagPaths says (a stop
// while waiting for one ends the job like a stop between files). Ends with Done, or without it before the next file when
// the worker is asked to stop; returning drops `tx`, which closes the channel. A failed send is
// ignored and the job goes on. Started by the UI thread, e.g.
// std::thread(run_tagger, paths, tx, TaggerEnv{}).
void run_tagger(TagPaths paths, Sender<TagEvent> tx, TaggerEnv env);

}  // namespace tolvaren
