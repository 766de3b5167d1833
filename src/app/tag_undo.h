// What the UI thread knows of the re-tag history (retag/history.h) and the
// restore job it may be running.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "library/database.h"
#include "library/track.h"
#include "retag/restorer.h"
#include "util/channel.h"

namespace tolvaren {

// Changes of the history that must reach the database, in order. Another
// program holding the database's lock makes a change fail after the UI
// thread's short wait; it is then kept and tried again every frame, with
// every later change behind it, until it succeeds. A change that fails for
// any other reason is given up and said on standard error, and so is every
// change still waiting when the program ends. UI thread.
class HistoryWrites {
public:
    // One change: `write` makes it (and may answer a worker waiting for it);
    // `give_up` runs when it is given up; `what` names it on standard error.
    struct Write {
        std::string what;
        std::function<DbResult<void>(LibraryDb&)> write;
        std::function<void()> give_up;
    };

    HistoryWrites() = default;
    HistoryWrites(HistoryWrites&& other) noexcept : waiting_(std::exchange(other.waiting_, {})) {}
    HistoryWrites& operator=(HistoryWrites&& other) noexcept;
    HistoryWrites(const HistoryWrites&) = delete;
    HistoryWrites& operator=(const HistoryWrites&) = delete;
    ~HistoryWrites();

    // Makes the change now, or after those still waiting.
    void add(LibraryDb& db, Write write);
    // Tries the waiting changes again, in order (frame update).
    void retry(LibraryDb& db);
    bool waiting() const noexcept { return !waiting_.empty(); }

private:
    void report_unsaved() noexcept;
    std::deque<Write> waiting_;
};

// How long a finished restore's summary stays where its lines were shown.
inline constexpr std::chrono::seconds RESTORE_SUMMARY_TIME{4};

// What a finished restore did: "Restored 3 files", and when files were left
// alone because they changed since the re-tag, "… · 1 changed since, left
// alone". Pure.
std::string restore_summary_line(size_t restored, size_t left_alone);

// A change that stores `track` in the library (its values after a re-tag or
// a restore), for HistoryWrites.
std::function<DbResult<void>(LibraryDb&)> store_track(Track track);

struct TagUndo {
    // Paths with written records, and how many each has: their rows offer
    // "Restore Previous Tags".
    std::unordered_map<PathString, size_t> restorable;
    // The last run with written records, and how many files it changed.
    std::optional<int64_t> last_run;
    size_t last_run_files = 0;
    // The run number of the re-tag job under way, once it recorded a change.
    std::optional<int64_t> run;

    // The restore job: running, its last progress line, its messages.
    bool restoring = false;
    std::string status;
    // The files the job under way (or the last one) restored, and those it
    // left alone because they changed since the re-tag.
    size_t restored_files = 0;
    size_t left_alone = 0;
    // Until when the last job's summary (in `status`) stays on screen.
    std::optional<std::chrono::steady_clock::time_point> summary_until;

    // Whether the restore's line is on screen now: while it runs, and for a
    // few seconds after it ended with its summary.
    bool shows_line(std::chrono::steady_clock::time_point now) const noexcept {
        return restoring || (summary_until && now < *summary_until);
    }
    std::optional<Receiver<RestoreEvent>> rx;
    // What the restore job is started with (tests put in their seams).
    RestorerEnv restorer_env;

    // History changes on their way into the database.
    HistoryWrites writes;
};

}  // namespace tolvaren
