#include "app/scan_import.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace tolvaren {

namespace {

// After the database was found locked by another program, the next try.
constexpr auto kLockRetry = std::chrono::milliseconds(100);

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
        report_write_error(tx.error());
        // Without a transaction each track is tried on its own below.
    }
    std::vector<std::optional<int64_t>> ids;  // for pending_[0, ids.size())
    while (ids.size() < pending_.size()) {
        if (ids.size() % 16 == 15 && Clock::now() >= deadline) {
            backlog_ = true;
            break;
        }
        const ScanEvent& ev = pending_[ids.size()];
        auto id = db.upsert_track(ev.track);
        // The stamp goes with its row; without it the file is only read
        // again at the next start.
        if (id && ev.stamp) (void)store_file_stamp(db, *id, *ev.stamp);
        // SQLite rolled the transaction back by itself (I/O error, disk
        // full): nothing of it is stored, everything waits for a later try.
        if (tx && !tx->active()) return wait_and_retry();
        if (!id && is_busy(id.error())) break;
        if (!id) report_write_error(id.error());  // this track alone is dropped; a later scan tries it again
        ids.push_back(id ? std::optional<int64_t>(*id) : std::nullopt);
    }
    size_t restamped = 0;
    for (; restamped < restamps_.size() && !backlog_; ++restamped) {
        if (restamped % 64 == 63 && Clock::now() >= deadline) {
            backlog_ = true;
            break;
        }
        const auto& [track_id, stamp] = restamps_[restamped];
        auto stored = store_file_stamp(db, track_id, stamp);
        if (tx && !tx->active()) return wait_and_retry();
        if (!stored && is_busy(stored.error())) break;
    }
    if (tx) {
        if (auto committed = tx->commit(); !committed) {
            if (is_busy(committed.error())) return wait_and_retry();
            report_write_error(committed.error());
            std::fill(ids.begin(), ids.end(), std::nullopt);
        }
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
    if (!pending_.empty() && !backlog_) wait_and_retry();
    return true;
}

void ScanImport::report_write_error(const DbError& error) {
    // A library file the program may not write drops every new track: say so once.
    if (is_read_only(error) && !readonly_reported_) {
        readonly_reported_ = true;
        std::fprintf(stderr, "[library] the library database is read-only: new tracks are not saved (%s)\n",
                     error.message.c_str());
    }
}

}  // namespace tolvaren
