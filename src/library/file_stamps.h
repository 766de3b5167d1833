// What a rescan knows of the files it read before: per track, the stamp of
// its file (which file, its size and times) when the scan last read it, so
// that a file whose stamp is unchanged need not be opened again.
//
// Stamps live in the table `file_stamps`, one row per track (the row goes
// with its track). A stamp is trusted only when it was taken well after the
// file last changed: a write in the same tick of the file system's clock as
// the stamp would leave the stamp unchanged though the content is not. Such
// a file is read again by the next rescan, whose stamp is then trusted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "library/database.h"
#include "library/library_index.h"
#include "library/track.h"
#include "platform/file_identity.h"

struct sqlite3_stmt;

namespace tolvaren {

// A file's stamp and the time it was taken (the file clock, see
// platform/file_clock.h).
struct ScanStamp {
    platform::FileStamp stamp;
    int64_t checked_ns = 0;
    friend bool operator==(const ScanStamp&, const ScanStamp&) = default;
};

// How long after the file's last change a stamp must have been taken to be
// trusted: the coarsest file times in use (FAT) count in 2 s steps.
inline constexpr std::chrono::nanoseconds kStampTrustDelay = std::chrono::seconds(2);

// Whether `s` was taken at least `delay` after its file last changed.
bool is_trusted(const ScanStamp& s, std::chrono::nanoseconds delay = kStampTrustDelay) noexcept;

// The files of the library as a rescan looks for them: per track its path
// (as a hash), its stamp and id, and whether the stamp may be trusted. Built
// on the UI thread, then moved to the scanner. Keeps a hash of each path,
// not the path (a copy of every path would cost as much again as the
// library's paths): a file is skipped only when its path's hash and its
// whole stamp, file identity included, both match a trusted entry. Every
// entry whose path the scan came across is marked found, so that what the
// scan did not come across can be told at its end.
class KnownStamps {
public:
    // `trusted`: the file may be skipped while its stamp is unchanged. An
    // entry that is not (a stamp too fresh to trust, a track without one, a
    // file known to be missing) is only looked for: the file is read.
    void add(PathView path, const platform::FileStamp& stamp, int64_t track_id = 0, bool trusted = true);
    // Whether `path` has a trusted stamp equal to `stamp`; marks the entries
    // of `path` found either way. Not const: the first look-up after an add
    // sorts the entries.
    bool unchanged(PathView path, const platform::FileStamp& stamp);
    size_t size() const noexcept { return entries_.size(); }
    // The track ids of the entries no look-up found.
    std::vector<int64_t> unseen() const;

private:
    struct Entry {
        size_t hash;
        platform::FileStamp stamp;
        int64_t track_id;
        bool trusted;
        bool found;
    };
    std::vector<Entry> entries_;
    bool sorted_ = true;
};

// Stores the stamp of the track `track_id` in place of any earlier one.
// UI thread; inside the transaction that stores the track, when there is one.
DbResult<void> store_file_stamp(LibraryDb& db, int64_t track_id, const ScanStamp& stamp);

// Every track of `library` by its path there, with its stamp (trusted or
// not); a track without a stamp, or whose file is not Present, is only
// looked for. A stamp whose track is not in `library` is left out, so a file
// the library does not hold is always read. UI thread.
DbResult<KnownStamps> load_known_stamps(const LibraryDb& db, const LibraryIndex& library,
                                        std::chrono::nanoseconds trust_delay = kStampTrustDelay);

// load_known_stamps a slice at a time, for a library whose stamps take too
// long to load before its window shows (a quarter of a second at 250,000
// tracks): the frame loop loads them between frames. It reads through a
// statement of its own, which keeps the connection open until the loader
// goes (SQLite closes it then). UI thread.
class KnownStampsLoader {
public:
    static DbResult<KnownStampsLoader> start(const LibraryDb& db,
                                             std::chrono::nanoseconds trust_delay = kStampTrustDelay);
    KnownStampsLoader(KnownStampsLoader&& other) noexcept;
    KnownStampsLoader& operator=(KnownStampsLoader&& other) noexcept;
    ~KnownStampsLoader();

    // Loads stamps until `deadline`; true once every one is in (or the
    // reading failed, which leaves the rest out: those files are read).
    bool step(const LibraryIndex& library, std::chrono::steady_clock::time_point deadline);
    // What was loaded; the loader is spent.
    KnownStamps take() { return std::move(known_); }

private:
    KnownStampsLoader(sqlite3_stmt* st, std::chrono::nanoseconds trust_delay) : st_(st), trust_delay_(trust_delay) {}
    sqlite3_stmt* st_;  // finalized when done
    std::chrono::nanoseconds trust_delay_;
    KnownStamps known_;
    std::vector<bool> stamped_;  // by track index: has an entry from a stamp
    bool done_ = false;
};

}  // namespace tolvaren
