#include "app/scan_import.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/path_text.h"

namespace tolvaren {

namespace {

// After the database was found locked by another program, the next try.
constexpr auto kLockRetry = std::chrono::milliseconds(100);
// After it could not be written for another reason (a full disk, a
// read-only file), the next try: room may come back at any time, and a try
// that fails costs little.
constexpr auto kWriteRetry = std::chrono::seconds(2);

size_t index(StorageFault f) { return static_cast<size_t>(f); }

// What the sidebar and standard error say for each fault, in its order.
constexpr const char* kFaultNotes[] = {"Library disk full", "Library is read-only", "Library file replaced",
                                       "Library disk error", "Library write error"};
constexpr const char* kFaultLines[] = {
    "the library database's disk is full",
    "the library database is read-only",
    "the library database file was replaced by another",
    "the library database's disk or file fails",
    "the library database cannot be written",
};

// 4157 as "4,157": the count is read at a glance.
std::string with_thousands(size_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

}  // namespace

void ScanImport::take(ScanEvent ev, const LibraryIndex& library) {
    if (auto known = library.index_of_path(ev.track.path)) {
        if (ev.stamp) restamps_.emplace_back(library.tracks()[*known].id, *ev.stamp);
        return;
    }
    if (!pending_paths_.insert(ev.track.path).second) return;
    pending_.push_back(std::move(ev));
}

bool ScanImport::store(LibraryDb& db, LibraryIndex& library, Clock::time_point deadline) {
    if (Clock::now() < retry_at_) return false;
    last_store_ = Clock::now();
    auto wait_and_retry = [this] {
        retry_at_ = Clock::now() + kLockRetry;
        return true;
    };
    // Another program holding the database's write lock makes this fail
    // within the short busy timeout: the tracks wait in memory and are tried
    // again a little later, so the window never waits on the lock.
    auto tx = Transaction::begin(db);
    if (!tx) {
        if (is_busy(tx.error())) return wait_and_retry();
        if (auto fault = storage_fault(tx.error())) return hold(*fault, tx.error());
        // Without a transaction each track is tried on its own below.
    }
    // What stopped the batch: nothing of it that is not committed is lost,
    // it waits for the next try.
    std::optional<DbError> stopped;
    std::vector<std::optional<int64_t>> ids;  // for pending_[0, ids.size())
    while (ids.size() < pending_.size()) {
        if (ids.size() % 16 == 15 && Clock::now() >= deadline) {
            backlog_ = true;
            break;
        }
        const ScanEvent& ev = pending_[ids.size()];
        auto id = db.upsert_track(ev.track);
        // The stamp goes with its row; without it (or without the table of
        // stamps, in a library an older version wrote) the file is only
        // read again at the next start.
        if (id && ev.stamp) (void)store_file_stamp(db, *id, *ev.stamp);
        if (!id && (is_busy(id.error()) || storage_fault(id.error()))) {
            stopped = id.error();
            break;
        }
        // SQLite rolled the transaction back by itself: nothing of it is
        // stored (committing it says so).
        if (tx && !tx->active()) {
            stopped = id ? tx->commit().error() : id.error();
            break;
        }
        // A track SQLite refuses for itself (not the database's state) would
        // be refused again: it alone is dropped.
        if (!id)
            std::fprintf(stderr, "[library] a track was not stored: %s: %s\n",
                         platform::path_to_bytes(ev.track.path).c_str(), id.error().message.c_str());
        ids.push_back(id ? std::optional<int64_t>(*id) : std::nullopt);
    }
    size_t restamped = 0;
    for (; !stopped && restamped < restamps_.size() && !backlog_; ++restamped) {
        if (restamped % 64 == 63 && Clock::now() >= deadline) {
            backlog_ = true;
            break;
        }
        const auto& [track_id, stamp] = restamps_[restamped];
        auto stored = store_file_stamp(db, track_id, stamp);
        if (!stored && (is_busy(stored.error()) || storage_fault(stored.error()))) stopped = stored.error();
        else if (tx && !tx->active()) stopped = tx->commit().error();
        if (stopped) break;
    }
    if (tx && !stopped) {
        if (auto committed = tx->commit(); !committed) stopped = committed.error();
    }
    if (stopped && tx) {
        // Nothing of the transaction is stored (the guard rolls back what is
        // left of it): all of it waits.
        ids.clear();
        restamped = 0;
    }
    restamps_.erase(restamps_.begin(), restamps_.begin() + static_cast<std::ptrdiff_t>(restamped));
    for (size_t i = 0; i < ids.size(); ++i) {
        Track& track = pending_[i].track;
        pending_paths_.erase(track.path);
        if (!ids[i]) continue;
        track.id = *ids[i];
        library.append(std::move(track));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ids.size()));
    if (stopped) {
        if (is_busy(*stopped)) return wait_and_retry();
        // A commit refused for any other reason is the database's too.
        return hold(storage_fault(*stopped).value_or(StorageFault::Other), *stopped);
    }
    // Room for a batch may not be room for all: the fault has passed once
    // every track that waited for it is stored.
    if (fault_ && pending_.empty()) {
        std::fprintf(stderr, "[library] the library database takes new tracks again\n");
        fault_.reset();
        reported_.reset();
    }
    if (!pending_.empty() && !backlog_) wait_and_retry();
    return true;
}

bool ScanImport::hold(StorageFault fault, const DbError& error) {
    fault_ = fault;
    report_write_error(fault, error);
    retry_at_ = Clock::now() + kWriteRetry;
    return true;
}

void ScanImport::report_write_error(StorageFault fault, const DbError& error) {
    // Once for a spell: the tries every few seconds would say it again and again.
    if (reported_ == fault) return;
    reported_ = fault;
    const size_t n = pending_.size();
    std::fprintf(stderr, "[library] %s: %zu new %s not stored, kept until %s can be (%s)\n", kFaultLines[index(fault)],
                 n, n == 1 ? "track" : "tracks", n == 1 ? "it" : "they", error.message.c_str());
}

std::string ScanImport::note() const {
    if (!fault_) return {};
    const size_t n = pending_.size();
    return std::string(kFaultNotes[index(*fault_)]) + ": " + with_thousands(n) + (n == 1 ? " track" : " tracks") +
           " not stored";
}

}  // namespace tolvaren
