#include "app/scan_import.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>

#include "platform/file_identity.h"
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

namespace {

bool is_separator(PathString::value_type c) {
    return c == std::filesystem::path::preferred_separator || c == '/';
}

// The tracks at `path`, or below it when it names a folder.
std::vector<size_t> tracks_at(const LibraryIndex& library, PathView path) {
    if (auto i = library.index_of_path(path)) return {*i};
    std::vector<size_t> found;
    if (path.empty()) return found;
    for (size_t i = 0; i < library.size(); ++i) {
        const PathView p = library.tracks()[i].path;
        if (p.size() > path.size() && p.starts_with(path) && is_separator(p[path.size()]) &&
            library.file_state(i) != FileState::Removed)
            found.push_back(i);
    }
    return found;
}

}  // namespace

void ScanImport::take(ScanEvent ev, const LibraryIndex& library) {
    switch (ev.kind) {
        case ScanEvent::Kind::Read: take_read(std::move(ev), library); return;
        case ScanEvent::Kind::Gone:
            for (size_t i : tracks_at(library, ev.track.path))
                if (library.file_state(i) == FileState::Present) mark(library, i, FileState::Missing);
            return;
        case ScanEvent::Kind::Moved: {
            const PathView from = ev.track.path;
            for (size_t i : tracks_at(library, from)) {
                Track moved = library.tracks()[i].to_track();
                moved.path = ev.to + moved.path.substr(from.size());
                // Moved over another track's file: that track now reads
                // what it holds (the watcher reads it), and this one's file
                // is no more.
                if (library.contains(moved.path)) {
                    mark(library, i, FileState::Missing);
                    continue;
                }
                changes_.push_back(Change{Change::Kind::Move, i, std::move(moved), std::nullopt, FileState::Present});
            }
            return;
        }
        case ScanEvent::Kind::Unseen: unseen_.push_back(ev.track.id); return;
    }
}

void ScanImport::take_read(ScanEvent ev, const LibraryIndex& library) {
    if (auto known = library.index_of_path(ev.track.path)) {
        const TrackView now = library.tracks()[*known];
        ev.track.id = now.id;
        // What the file holds now wins: it was edited since it was read.
        if (!(ev.track == now)) {
            changes_.push_back(Change{Change::Kind::Update, *known, std::move(ev.track), ev.stamp, FileState::Present});
        } else if (ev.stamp) {
            restamps_.emplace_back(now.id, *ev.stamp);
        }
        if (library.file_state(*known) != FileState::Present) mark(library, *known, FileState::Present);
        return;
    }
    if (!pending_paths_.insert(ev.track.path).second) return;
    pending_.push_back(std::move(ev));
}

void ScanImport::mark(const LibraryIndex& library, size_t index, FileState state) {
    Track id_only;
    id_only.id = library.tracks()[index].id;
    changes_.push_back(Change{Change::Kind::Mark, index, std::move(id_only), std::nullopt, state});
}

std::optional<size_t> ScanImport::moved_from(const LibraryDb& db, const LibraryIndex& library, const ScanEvent& ev) {
    if (!ev.stamp) return std::nullopt;
    auto ids = db.tracks_of_file(ev.stamp->stamp);
    if (!ids) return std::nullopt;
    for (int64_t id : *ids) {
        auto index = library.index_of_id(id);
        if (!index || library.file_state(*index) == FileState::Removed) continue;
        const TrackView was = library.tracks()[*index];
        if (was.path == ev.track.path) continue;
        // The old path still leads to this very file: a second name of it
        // (a hard link), which is a track of its own.
        auto there = platform::file_stamp(std::filesystem::path(was.path));
        if (there && there->volume == ev.stamp->stamp.volume && there->file == ev.stamp->stamp.file) continue;
        return index;
    }
    return std::nullopt;
}

std::optional<DbError> ScanImport::store_changes(LibraryDb& db, Transaction* tx, std::vector<Change>& done) {
    size_t taken = 0;
    std::optional<DbError> stopped;
    for (; taken < changes_.size(); ++taken) {
        Change& c = changes_[taken];
        DbResult<void> stored;
        switch (c.kind) {
            case Change::Kind::Update:
                if (auto id = db.upsert_track(c.track); !id) stored = std::unexpected(id.error());
                if (stored && c.stamp) (void)store_file_stamp(db, c.track.id, *c.stamp);
                break;
            case Change::Kind::Move:
                stored = db.move_track(c.track.id, c.track);
                if (stored) (void)db.set_missing(c.track.id, false);
                break;
            case Change::Kind::Mark:
                // Offline is not kept: it is found again at each start.
                stored = db.set_missing(c.track.id, c.state == FileState::Missing);
                break;
        }
        if (!stored && (is_busy(stored.error()) || storage_fault(stored.error()))) {
            stopped = stored.error();
            break;
        }
        // SQLite rolled the transaction back by itself: nothing of it is
        // stored (committing it says so).
        if (tx && !tx->active()) {
            stopped = stored ? tx->commit().error() : stored.error();
            break;
        }
        // A mark the database cannot keep (a library an older version wrote,
        // whose table of marks is not made yet) still shows for this run.
        if (!stored && c.kind == Change::Kind::Mark) stored = {};
        if (!stored) {
            // A change SQLite refuses for itself would be refused again: it
            // alone is dropped.
            std::fprintf(stderr, "[library] a track was not updated: %s: %s\n",
                         platform::path_to_bytes(c.track.path).c_str(), stored.error().message.c_str());
            continue;
        }
        done.push_back(std::move(c));
    }
    changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(taken));
    return stopped;
}

void ScanImport::apply(const Change& c, LibraryIndex& library) {
    switch (c.kind) {
        case Change::Kind::Update:
        case Change::Kind::Move:
            library.replace(c.index, c.track);
            library.set_file_state(c.index, FileState::Present);
            break;
        case Change::Kind::Mark: library.set_file_state(c.index, c.state); break;
    }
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
    // Changes to the tracks already there come first: a track renamed
    // frees its old path before a new file may take it. What stopped the
    // batch: nothing of it that is not committed is lost, it waits for the
    // next try.
    const std::vector<Change> before = changes_;
    std::vector<Change> changed;
    std::optional<DbError> stopped = store_changes(db, tx ? &*tx : nullptr, changed);
    std::vector<std::optional<int64_t>> ids;   // for pending_[0, ids.size())
    std::vector<std::optional<size_t>> moved;  // the track each was known as, if any
    std::unordered_set<size_t> claimed;
    while (!stopped && ids.size() < pending_.size()) {
        if (ids.size() % 16 == 15 && Clock::now() >= deadline) {
            backlog_ = true;
            break;
        }
        const ScanEvent& ev = pending_[ids.size()];
        // A file the library knew under a path it left keeps its track.
        std::optional<size_t> was = moved_from(db, library, ev);
        if (was && !claimed.insert(*was).second) was.reset();
        DbResult<int64_t> id = std::unexpected(DbError{});
        if (was) {
            const int64_t known_id = library.tracks()[*was].id;
            Track track = ev.track;
            track.id = known_id;
            auto m = db.move_track(known_id, track);
            if (m) (void)db.set_missing(known_id, false);
            id = m ? DbResult<int64_t>(known_id) : std::unexpected(m.error());
        } else {
            id = db.upsert_track(ev.track);
        }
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
        moved.push_back(id ? was : std::nullopt);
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
        changed.clear();
        changes_ = before;
    } else if (stopped) {
        // Without a transaction what was stored stays stored; the change that
        // stopped and those after it wait.
    }
    for (const Change& c : changed) apply(c, library);
    restamps_.erase(restamps_.begin(), restamps_.begin() + static_cast<std::ptrdiff_t>(restamped));
    for (size_t i = 0; i < ids.size(); ++i) {
        Track& track = pending_[i].track;
        pending_paths_.erase(track.path);
        if (!ids[i]) continue;
        track.id = *ids[i];
        if (moved[i]) {
            library.replace(*moved[i], std::move(track));
            library.set_file_state(*moved[i], FileState::Present);
        } else {
            library.append(std::move(track));
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(ids.size()));
    if (stopped) {
        if (is_busy(*stopped)) return wait_and_retry();
        // A commit refused for any other reason is the database's too.
        return hold(storage_fault(*stopped).value_or(StorageFault::Other), *stopped);
    }
    // Room for a batch may not be room for all: the fault has passed once
    // every track that waited for it is stored.
    if (fault_ && pending_.empty() && changes_.empty()) {
        std::fprintf(stderr, "[library] the library database takes new tracks again\n");
        fault_.reset();
        reported_.reset();
    }
    if ((!pending_.empty() || !changes_.empty()) && !backlog_) wait_and_retry();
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
