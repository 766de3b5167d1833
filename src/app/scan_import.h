// Scan results on their way into the library: what the scanner and the
// watcher sent, stored in batches within a frame's time budget and tried
// again a little later while another program holds the database's write
// lock, so that the window never waits on the import. UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "library/database.h"
#include "library/file_stamps.h"
#include "library/library_index.h"
#include "library/scanner.h"

namespace tolvaren {

class ScanImport {
public:
    using Clock = std::chrono::steady_clock;

    // A new frame: the time budget starts afresh.
    void start_frame() noexcept { backlog_ = false; }
    // The frame's budget ran out with results still to take or store: the
    // next frame is wanted at once.
    void mark_backlog() noexcept { backlog_ = true; }
    bool backlog() const noexcept { return backlog_; }

    // Takes one result. A path already in `library` keeps its row: only the
    // stamp of a known file read again is kept, so that the next start need
    // not read it; a path already waiting is dropped.
    void take(ScanEvent ev, const LibraryIndex& library);

    // Whether new tracks wait for a frame to store them; not while they wait
    // for the disk (see note).
    bool tracks_waiting() const noexcept { return !pending_.empty() && !fault_; }
    // Whether anything (new tracks, stamps) waits to be stored.
    bool waiting() const noexcept { return !pending_.empty() || !restamps_.empty(); }
    // Whether what waits makes a batch worth a transaction of its own:
    // between frames results arrive one by one, and a commit each would cost
    // a write to disk each.
    bool batch_due(Clock::time_point now) const noexcept {
        return pending_.size() + restamps_.size() >= kBatch || now - last_store_ >= kBatchAge;
    }

    // Stores what waits, oldest first, in one transaction, until `deadline`
    // (then the rest is a backlog), and appends the stored tracks to
    // `library`. While the database is locked by another program nothing is
    // stored and the next try waits a little. When the database cannot be
    // written (its disk is full, the file is read-only or was replaced, an
    // I/O error) nothing is lost either: everything waits in memory, the
    // next try comes a few seconds later, `note` says so and standard error
    // once. Only a track SQLite refuses for itself is dropped, with a line
    // on standard error. Whether it got to try (false while it waits to try
    // again).
    bool store(LibraryDb& db, LibraryIndex& library, Clock::time_point deadline);

    // While received tracks cannot be stored for the database's sake, what
    // the sidebar shows where the track count is ("Library disk full: 4,157
    // tracks not stored"); empty otherwise.
    std::string note() const;
    // Whether what waits is held back by such a failure (then a try is due
    // only every few seconds, and the frame loop need not hurry).
    bool held() const noexcept { return fault_.has_value(); }

private:
    // Says on standard error, once per spell of the same fault, why tracks wait.
    void report_write_error(StorageFault fault, const DbError& error);
    // What waits stays; the next try is a few seconds later.
    bool hold(StorageFault fault, const DbError& error);

    static constexpr size_t kBatch = 512;
    static constexpr auto kBatchAge = std::chrono::milliseconds(40);
    Clock::time_point last_store_;

    bool backlog_ = false;
    // Received tracks not stored yet (the database was locked, or the
    // frame's time ran out), oldest first, and their paths.
    std::deque<ScanEvent> pending_;
    std::unordered_set<PathString> pending_paths_;
    // Stamps of known tracks whose files a scan read again (their rows stay
    // as they are), stored with the next batch.
    std::vector<std::pair<int64_t, ScanStamp>> restamps_;
    Clock::time_point retry_at_;
    // Set while writes fail for the database's sake; cleared by a store that commits.
    std::optional<StorageFault> fault_;
    std::optional<StorageFault> reported_;
};

}  // namespace tolvaren
