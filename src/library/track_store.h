// TrackStore: a list of tracks kept in a few large blocks instead of four
// strings each. Paths are laid end to end in one buffer, and each track's
// title, artist and album end to end in another. A million tracks take about
// half the memory of as many `Track`s and load without millions of small
// allocations.
//
// Reading an entry gives a TrackView whose texts point into the store: valid
// until the store next changes. Entries are replaced in place or appended,
// never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "library/track.h"

namespace tolvaren {

class TrackStore {
public:
    TrackStore() = default;
    explicit TrackStore(const std::vector<Track>& tracks);

    size_t size() const noexcept { return rows_.size(); }
    bool empty() const noexcept { return rows_.empty(); }
    TrackView operator[](size_t index) const noexcept;
    // Like operator[], but std::out_of_range past the end (for tests).
    TrackView at(size_t index) const;

    // Room for `tracks` entries whose paths and texts (title, artist and
    // album) hold about this many characters and bytes.
    void reserve(size_t tracks, size_t path_chars, size_t text_bytes);
    void push_back(const TrackView& track);
    void push_back(const Track& track) { push_back(track.view()); }
    // Appends every entry of `other`, last first.
    void append_reversed(const TrackStore& other);
    // Replaces entry `index` (in range). The old texts stay in the buffers
    // unused: the library replaces few entries in a run.
    void set(size_t index, const TrackView& track);

    // Whether entry `index`'s file is there (Present for a new entry; set
    // keeps it).
    FileState file_state(size_t index) const noexcept { return rows_[index].state; }
    void set_file_state(size_t index, FileState state) noexcept { rows_[index].state = state; }

    std::vector<Track> to_vector() const;

    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = TrackView;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = TrackView;

        Iterator() = default;
        Iterator(const TrackStore* store, size_t index) : store_(store), index_(index) {}
        TrackView operator*() const { return (*store_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator old = *this;
            ++index_;
            return old;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

    private:
        const TrackStore* store_ = nullptr;
        size_t index_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, size()); }

private:
    struct Row {
        int64_t id;
        uint64_t secs;
        uint32_t nanos;
        uint32_t path_size;
        uint64_t path_at;  // in paths_
        uint64_t text_at;  // in texts_: the title, then the artist, then the album
        uint32_t title_size;
        uint32_t artist_size;
        uint32_t album_size;
        FileState state;  // in what would be padding
    };
    Row make_row(const TrackView& track);

    std::vector<Row> rows_;
    PathString paths_;
    std::string texts_;
};

}  // namespace tolvaren
