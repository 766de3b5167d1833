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

    // Takes one result:
    // - a file read: a path already in `library` keeps its row and id, which
    //   takes what was read when it differs (the file was edited) and comes
    //   back when it was missing; a new path is stored as a new track, unless
    //   it is a file the library knew under another path that no longer
    //   holds it (renamed or moved while the program was not watching): that
    //   track takes the new path, keeping its id and playlist entries.
    // - a file or folder gone: the tracks there are marked Missing.
    // - a file or folder moved: the tracks there take the new paths.
    // - a track a rescan did not come across: kept for unseen().
    void take(ScanEvent ev, const LibraryIndex& library);

    // Whether new tracks wait for a frame to store them; not while they wait
    // for the disk (see note).
    bool tracks_waiting() const noexcept { return !pending_.empty() && !fault_; }
    // Whether anything (new tracks, changes, stamps) waits to be stored.
    bool waiting() const noexcept { return !pending_.empty() || !changes_.empty() || !restamps_.empty(); }

    // Queues a change of tracks[index]'s file state, stored with its mark
    // (Missing is kept in the database; Offline is found again at each start).
    void mark(const LibraryIndex& library, size_t index, FileState state);

    // The ids of the tracks the last rescans did not come across, taken.
    std::vector<int64_t> take_unseen() { return std::exchange(unseen_, {}); }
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
    void take_read(ScanEvent ev, const LibraryIndex& library);
    // A change to a track already in the library.
    struct Change {
        enum class Kind { Update, Move, Mark } kind;
        size_t index;       // into the library
        Track track;        // Update, Move: what the row becomes; Mark: only its id
        std::optional<ScanStamp> stamp;
        FileState state = FileState::Present;  // Mark
    };
    // Stores the waiting changes in the open transaction (`tx`, when there
    // is one), moving those stored to `done`; what stopped it (a lock, a
    // fault of the database), when something did: the rest waits.
    std::optional<DbError> store_changes(LibraryDb& db, Transaction* tx, std::vector<Change>& done);
    static void apply(const Change& change, LibraryIndex& library);
    // The track a new file was known as before it was renamed or moved: one
    // whose stamp names the same file, and whose own path no longer leads
    // to it.
    static std::optional<size_t> moved_from(const LibraryDb& db, const LibraryIndex& library, const ScanEvent& ev);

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
    // Changes to tracks in the library, in the order they came.
    std::vector<Change> changes_;
    std::vector<int64_t> unseen_;
    Clock::time_point retry_at_;
    // Set while writes fail for the database's sake; cleared by a store that commits.
    std::optional<StorageFault> fault_;
    std::optional<StorageFault> reported_;
};

}  // namespace tolvaren
