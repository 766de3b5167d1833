// LibraryIndex: the in-memory library as the UI thread holds it. It owns the
// tracks, the set of their paths, their lower-cased search keys and the list
// of tracks that match the current search, and keeps the four in step: they
// change only through the operations below.
//
// Tracks are addressed by their index, which never changes during a run (the
// list only grows; entries are replaced in place, never removed). Used only
// on the UI thread.
//
// A large library's lookups by path and its search keys are built after it
// loads, on a thread of their own, while the window shows the list: the
// first operation that needs them waits for them.
#pragma once

#include <array>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/track.h"
#include "library/track_store.h"
#include "platform/threads.h"

namespace tolvaren {

class LibraryIndex {
public:
    // From this many tracks on, the lookups by path and the search keys are
    // built on the "index" thread after loading.
    static constexpr size_t kParallelBuild = 50'000;

    LibraryIndex();
    // The loaded library, in load order; every track matches (empty search).
    explicit LibraryIndex(TrackStore tracks);
    LibraryIndex(LibraryIndex&&) noexcept;
    // Drops this index's build under way (see builder_) before taking the other's.
    LibraryIndex& operator=(LibraryIndex&&) noexcept;
    // Stops the build under way, if any, and waits for it.
    ~LibraryIndex();

    // Appends a track (already stored, with its id). It joins `visible` at
    // once when it matches the current search.
    void append(Track track);

    // Replaces tracks[index] in place; `visible` follows the new texts.
    // Ignored when `index` is out of range.
    void replace(size_t index, Track track);

    // The state of tracks[index]'s file (see FileState). Present, Missing and
    // Offline tracks stay listed; the counts of each are kept. Out of range:
    // Present.
    FileState file_state(size_t index) const noexcept {
        return index < tracks_->size() ? tracks_->file_state(index) : FileState::Present;
    }
    void set_file_state(size_t index, FileState state);
    size_t count_of(FileState state) const noexcept { return state_counts_[static_cast<size_t>(state)]; }
    // Takes the tracks at `indices` out of the library for good (their rows
    // were deleted): they leave `visible`, the look-ups by path and id and
    // every later search, and are marked Removed. Their indices stay taken.
    void remove(const std::vector<size_t>& indices);

    // Sets the search: `search_lower` becomes its full Unicode lower-casing,
    // and `visible` the indices, ascending, of the tracks whose lower-cased
    // title, artist or album contains it (every track for an empty search).
    void refilter(std::string_view search);

    const TrackStore& tracks() const noexcept { return *tracks_; }
    const std::vector<size_t>& visible() const noexcept { return visible_; }
    const std::string& search_lower() const noexcept { return search_lower_; }
    size_t size() const noexcept { return tracks_->size(); }
    // Whether the lookups by path and the search keys are ready, so that
    // nothing below waits for them.
    bool built() const noexcept { return !built_ || builder_.finished(); }

    // Whether a track with exactly this path (byte for byte) is in the library.
    bool contains(PathView path) const { return index_of_path(path).has_value(); }
    // The index of the first track with this path or id.
    std::optional<size_t> index_of_path(PathView path) const;
    std::optional<size_t> index_of_id(int64_t id) const;

    // Whether the track with this id matches a lower-cased search text, by the
    // same rule and the same keys as `refilter`. A track not in the library
    // is tested on its own texts.
    bool matches(const Track& track, std::string_view needle_lower) const;

private:
    // Declared first, so that a move assignment stops and waits for this
    // index's own build before anything it reads is replaced. The
    // destructor stops it before the members go.
    mutable platform::Worker builder_;
    // What the builder makes, taken into the members below by take_build.
    struct Built;
    std::unique_ptr<Built> built_;
    // Waits for the builder, when there is one, and takes in what it built.
    // The const operations call it too: they change nothing a caller sees.
    void take_build();
    void take_build() const { const_cast<LibraryIndex*>(this)->take_build(); }

    bool key_matches(size_t index, std::string_view needle_lower) const;
    // Sets `visible` for search_lower_, given the search before it and what
    // that matched.
    void filter(std::string_view previous, const std::vector<size_t>& narrowed);
    void remember(std::string search, std::vector<size_t> visible);
    void add_key(const TrackView& track);
    std::string_view key_of(size_t index) const;
    // How often each byte occurs in keys_, which tells a search which of its
    // bytes to look for first.
    std::array<size_t, 256> byte_counts_{};
    void count_bytes(std::string_view key, int sign);
    size_t rarest_byte(std::string_view needle) const;

    // On the heap: the builder reads it while the index may be moved.
    std::unique_ptr<TrackStore> tracks_;
    std::vector<size_t> visible_;
    std::string search_lower_;
    // The answers of the last few searches, oldest first, so that erasing
    // back to one of them shows it at once. Any change to the tracks
    // clears them.
    struct RecentSearch {
        std::string search;  // lower-cased
        std::vector<size_t> visible;
    };
    static constexpr size_t kRecentSearches = 16;
    std::vector<RecentSearch> recent_;
    // Track indices by the hash of their path, in an open-addressed table
    // (linear probing, at most half full): each slot holds the hash's upper
    // 32 bits and the track's index + 1, 0 for an empty slot. The paths
    // themselves stay in tracks_ only (a copy of each would cost a tenth of
    // the library's memory), and the stored hash bits spare nearly every
    // probe that is not a hit a look at them.
    struct PathTable {
        std::vector<uint64_t> slots;
        size_t count = 0;
    };
    PathTable paths_;
    static uint64_t path_hash(PathView path);
    void insert_path(size_t index);
    static void insert_path_hashed(PathTable& table, uint64_t hash, size_t index);
    void erase_path(size_t index);
    // Makes the table room for `wanted` paths and enters every track's.
    static void grow_paths(PathTable& table, const TrackStore& tracks, size_t wanted);
    // (id, index) of every track, in ascending order: new tracks get the
    // highest ids, so appending keeps it sorted.
    std::vector<std::pair<int64_t, size_t>> by_id_;
    void insert_id(int64_t id, size_t index);
    // Lower-cased "title\0artist\0album\0" of every track, concatenated in
    // track order, so a keystroke lower-cases only the search text and one
    // substring search runs over the whole library. key_start_[i] is where
    // track i's key begins; key_start_[n] is the end.
    std::string keys_;
    std::vector<size_t> key_start_{0};
    // How many tracks are in each FileState (Present is not kept: 0).
    std::array<size_t, 4> state_counts_{};
};

}  // namespace tolvaren
