/*
 * Decides whether a scan may skip a file because it still looks as it did when last checked.
 * KnownStampsLoader reads the stored stamps in slices, matches each row to a track of the
 * LibraryIndex and fills a KnownStamps with them. A scan then asks `unchanged` about the paths it
 * meets, which also marks them as found, so `unseen` means something only once the whole walk is
 * over. `store_file_stamp` writes the row that a later load reads back.
 */
#include "library/file_stamps.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace tolvaren {

namespace {

// SQLite keeps only the latest error of a connection, so this has to run before another call on
// it. In a return statement it runs before Use's destructor resets the statement.
DbError error_of(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

// A cached statement's use, reset when it ends.
struct Use {
    sqlite3_stmt* st;
    explicit Use(sqlite3_stmt* s) : st(s) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        if (st != nullptr) {
            sqlite3_reset(st);
            // A reset keeps the bound values, so they are cleared separately.
            sqlite3_clear_bindings(st);
        }
    }
};

// Volume and file numbers are unsigned 64-bit; SQLite keeps signed ones.
int64_t as_column(uint64_t v) noexcept { return std::bit_cast<int64_t>(v); }
// Exact inverse of as_column: 2^64 - 1 is stored as -1 and comes back as 2^64 - 1, so stamps still
// compare equal after a round trip.
uint64_t from_column(int64_t v) noexcept { return std::bit_cast<uint64_t>(v); }

size_t path_hash(PathView path) { return std::hash<PathView>{}(path); }

}  // namespace

// A file changed shortly before its check could change again without its times showing it, so the
// check must come at least `delay` after the last change. With a delay of 2 s, a file written at
// 10 s and changed at 50 s fails when checked at 51 s and passes at 52 s.
bool is_trusted(const ScanStamp& s, std::chrono::nanoseconds delay) noexcept {
    // The change time moves with every write and cannot be set back, so it
    // is the file's last change even when its write time was.
    const int64_t last_change = std::max(s.stamp.written_ns, s.stamp.changed_ns);
    return s.checked_ns - last_change >= delay.count();
}

void KnownStamps::add(PathView path, const platform::FileStamp& stamp, int64_t track_id, bool trusted) {
    entries_.push_back(Entry{path_hash(path), stamp, track_id, trusted, false});
    sorted_ = false;
}

// False means "read the file", not "unknown path": the entries are marked found even when the
// stamp differs or is not trusted. The first call after an `add` sorts by hash, later ones only
// search.
bool KnownStamps::unchanged(PathView path, const platform::FileStamp& stamp) {
    auto by_hash = [](const Entry& a, const Entry& b) { return a.hash < b.hash; };
    if (!sorted_) {
        std::sort(entries_.begin(), entries_.end(), by_hash);
        sorted_ = true;
    }
    const Entry key{path_hash(path), {}, 0, false, false};
    auto [lo, hi] = std::equal_range(entries_.begin(), entries_.end(), key, by_hash);
    bool same = false;
    // No early exit on a match, because every entry in the range needs its found mark.
    for (auto it = lo; it != hi; ++it) {
        it->found = true;
        same = same || (it->trusted && it->stamp == stamp);
    }
    return same;
}

std::vector<int64_t> KnownStamps::unseen() const {
    std::vector<int64_t> ids;
    for (const Entry& e : entries_)
        if (!e.found) ids.push_back(e.track_id);
    return ids;
}

DbResult<void> store_file_stamp(LibraryDb& db, int64_t track_id, const ScanStamp& s) {
    Use use(db.cached(
        "INSERT OR REPLACE INTO file_stamps (track_id, volume, file, size, written_ns, changed_ns, checked_ns)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    if (use.st == nullptr) return std::unexpected(error_of(db.handle()));
    // Same order as the column list; SQLite numbers parameters from 1, hence i + 1 below.
    const int64_t values[] = {track_id,
                              as_column(s.stamp.volume),
                              as_column(s.stamp.file),
                              as_column(s.stamp.size),
                              s.stamp.written_ns,
                              s.stamp.changed_ns,
                              s.checked_ns};
    for (int i = 0; i < 7; ++i)
        if (sqlite3_bind_int64(use.st, i + 1, values[i]) != SQLITE_OK) return std::unexpected(error_of(db.handle()));
    if (sqlite3_step(use.st) != SQLITE_DONE) return std::unexpected(error_of(db.handle()));
    return {};
}

// Prepares a statement of its own instead of a cached one, as it stays half-read between calls of
// `step`. The loader owns it and must go before the connection closes.
DbResult<KnownStampsLoader> KnownStampsLoader::start(const LibraryDb& db, std::chrono::nanoseconds trust_delay) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.handle(),
                           "SELECT track_id, volume, file, size, written_ns, changed_ns, checked_ns FROM file_stamps",
                           -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_finalize(st);
        return std::unexpected(error_of(db.handle()));
    }
    return KnownStampsLoader(st, trust_delay);
}

KnownStampsLoader::KnownStampsLoader(KnownStampsLoader&& other) noexcept
    : st_(std::exchange(other.st_, nullptr)),
      trust_delay_(other.trust_delay_),
      known_(std::move(other.known_)),
      stamped_(std::move(other.stamped_)),
      done_(other.done_) {}

KnownStampsLoader& KnownStampsLoader::operator=(KnownStampsLoader&& other) noexcept {
    if (this != &other) {
        // The inner exchange empties `other`, the outer one installs its statement and hands back
        // the old one to finalize.
        sqlite3_finalize(std::exchange(st_, std::exchange(other.st_, nullptr)));
        trust_delay_ = other.trust_delay_;
        known_ = std::move(other.known_);
        stamped_ = std::move(other.stamped_);
        done_ = other.done_;
    }
    return *this;
}

KnownStampsLoader::~KnownStampsLoader() { sqlite3_finalize(st_); }

// Call again until it returns true. Track indexes must keep their meaning between calls, since
// `stamped_` is kept by index.
bool KnownStampsLoader::step(const LibraryIndex& library, std::chrono::steady_clock::time_point deadline) {
    if (done_) return true;
    if (stamped_.size() < library.size()) stamped_.resize(library.size());
    for (size_t n = 1; st_ != nullptr; ++n) {
        // The clock is read only at every 256th turn, and before the row is fetched: a call with a
        // past deadline still handles up to 255 rows, and none is lost.
        if (n % 256 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (sqlite3_step(st_) != SQLITE_ROW) {
            // The end, or a failure: the tracks left are only looked for.
            sqlite3_finalize(std::exchange(st_, nullptr));
            break;
        }
        const int64_t id = sqlite3_column_int64(st_, 0);
        const auto index = library.index_of_id(id);
        if (!index || *index >= stamped_.size() || stamped_[*index]) continue;
        ScanStamp s;
        s.stamp.volume = from_column(sqlite3_column_int64(st_, 1));
        s.stamp.file = from_column(sqlite3_column_int64(st_, 2));
        s.stamp.size = from_column(sqlite3_column_int64(st_, 3));
        s.stamp.written_ns = sqlite3_column_int64(st_, 4);
        s.stamp.changed_ns = sqlite3_column_int64(st_, 5);
        s.checked_ns = sqlite3_column_int64(st_, 6);
        // A file last found missing is read even when it came back as it was.
        const bool trusted =
            is_trusted(s, trust_delay_) && library.file_state(*index) == FileState::Present;
        known_.add(library.tracks()[*index].path, s.stamp, id, trusted);
        stamped_[*index] = true;
    }
    // The tracks without a stamp are looked for too.
    for (size_t i = 0; i < stamped_.size(); ++i) {
        if (stamped_[i] || library.file_state(i) == FileState::Removed) continue;
        const TrackView t = library.tracks()[i];
        // Never trusted, so `unchanged` has the file read, while `unseen` can still report the
        // track if its file does not turn up.
        known_.add(t.path, {}, t.id, false);
    }
    stamped_ = {};
    done_ = true;
    return true;
}

// With a deadline that never comes, a single `step` runs to the end.
DbResult<KnownStamps> load_known_stamps(const LibraryDb& db, const LibraryIndex& library,
                                        std::chrono::nanoseconds trust_delay) {
    auto loader = KnownStampsLoader::start(db, trust_delay);
    if (!loader) return std::unexpected(loader.error());
    (void)loader->step(library, std::chrono::steady_clock::time_point::max());
    return loader->take();
}

}  // namespace tolvaren
