#include "library/file_stamps.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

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
    : st_(std::exchange(other.st_, nullptr)), trust_delay_(other.trust_delay_), known_(std::move(other.known_)) {}

KnownStampsLoader& KnownStampsLoader::operator=(KnownStampsLoader&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(std::exchange(st_, std::exchange(other.st_, nullptr)));
        trust_delay_ = other.trust_delay_;
        known_ = std::move(other.known_);
    }
    return *this;
}

KnownStampsLoader::~KnownStampsLoader() { sqlite3_finalize(st_); }

bool KnownStampsLoader::step(const LibraryIndex& library, std::chrono::steady_clock::time_point deadline) {
    if (st_ == nullptr) return true;
    for (size_t n = 1;; ++n) {
        if (n % 256 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (sqlite3_step(st_) != SQLITE_ROW) break;  // the end, or a failure: the rest is read
        const auto index = library.index_of_id(sqlite3_column_int64(st_, 0));
        if (!index) continue;
        ScanStamp s;
        s.stamp.volume = from_column(sqlite3_column_int64(st_, 1));
        s.stamp.file = from_column(sqlite3_column_int64(st_, 2));
        s.stamp.size = from_column(sqlite3_column_int64(st_, 3));
        s.stamp.written_ns = sqlite3_column_int64(st_, 4);
        s.stamp.changed_ns = sqlite3_column_int64(st_, 5);
        s.checked_ns = sqlite3_column_int64(st_, 6);
        if (is_trusted(s, trust_delay_)) known_.add(library.tracks()[*index].path, s.stamp);
    }
    sqlite3_finalize(std::exchange(st_, nullptr));
    return true;
}

DbResult<KnownStamps> load_known_stamps(const LibraryDb& db, const LibraryIndex& library,
                                        std::chrono::nanoseconds trust_delay) {
    auto loader = KnownStampsLoader::start(db, trust_delay);
    if (!loader) return std::unexpected(loader.error());
    (void)loader->step(library, std::chrono::steady_clock::time_point::max());
    return loader->take();
}

}  // namespace tolvaren
