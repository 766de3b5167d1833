#include "library/file_stamps.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <functional>

namespace tolvaren {

namespace {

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
            sqlite3_clear_bindings(st);
        }
    }
};

// Volume and file numbers are unsigned 64-bit; SQLite keeps signed ones.
int64_t as_column(uint64_t v) noexcept { return std::bit_cast<int64_t>(v); }
uint64_t from_column(int64_t v) noexcept { return std::bit_cast<uint64_t>(v); }

size_t path_hash(PathView path) { return std::hash<PathView>{}(path); }

bool by_hash(const std::pair<size_t, platform::FileStamp>& a, const std::pair<size_t, platform::FileStamp>& b) {
    return a.first < b.first;
}

}  // namespace

bool is_trusted(const ScanStamp& s, std::chrono::nanoseconds delay) noexcept {
    // The change time moves with every write and cannot be set back, so it
    // is the file's last change even when its write time was.
    const int64_t last_change = std::max(s.stamp.written_ns, s.stamp.changed_ns);
    return s.checked_ns - last_change >= delay.count();
}

void KnownStamps::add(PathView path, const platform::FileStamp& stamp) {
    entries_.emplace_back(path_hash(path), stamp);
    sorted_ = false;
}

bool KnownStamps::unchanged(PathView path, const platform::FileStamp& stamp) {
    if (!sorted_) {
        std::sort(entries_.begin(), entries_.end(), by_hash);
        sorted_ = true;
    }
    const std::pair<size_t, platform::FileStamp> key{path_hash(path), {}};
    auto [lo, hi] = std::equal_range(entries_.begin(), entries_.end(), key, by_hash);
    return std::any_of(lo, hi, [&](const auto& e) { return e.second == stamp; });
}

DbResult<void> store_file_stamp(LibraryDb& db, int64_t track_id, const ScanStamp& s) {
    Use use(db.cached(
        "INSERT OR REPLACE INTO file_stamps (track_id, volume, file, size, written_ns, changed_ns, checked_ns)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    if (use.st == nullptr) return std::unexpected(error_of(db.handle()));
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

DbResult<KnownStamps> load_known_stamps(const LibraryDb& db, const LibraryIndex& library,
                                        std::chrono::nanoseconds trust_delay) {
    Use use(db.cached("SELECT track_id, volume, file, size, written_ns, changed_ns, checked_ns FROM file_stamps"));
    if (use.st == nullptr) return std::unexpected(error_of(db.handle()));
    KnownStamps known;
    int rc;
    while ((rc = sqlite3_step(use.st)) == SQLITE_ROW) {
        const auto index = library.index_of_id(sqlite3_column_int64(use.st, 0));
        if (!index) continue;
        ScanStamp s;
        s.stamp.volume = from_column(sqlite3_column_int64(use.st, 1));
        s.stamp.file = from_column(sqlite3_column_int64(use.st, 2));
        s.stamp.size = from_column(sqlite3_column_int64(use.st, 3));
        s.stamp.written_ns = sqlite3_column_int64(use.st, 4);
        s.stamp.changed_ns = sqlite3_column_int64(use.st, 5);
        s.checked_ns = sqlite3_column_int64(use.st, 6);
        if (is_trusted(s, trust_delay)) known.add(library.tracks()[*index].path, s.stamp);
    }
    if (rc != SQLITE_DONE) return std::unexpected(error_of(db.handle()));
    return known;
}

}  // namespace tolvaren
