/*
 * Packs tracks into one row table and two shared character buffers, and rebuilds them as views on
 * demand. Rows hold offsets and lengths rather than pointers, so they stay right when a buffer
 * grows and reallocates, while views handed out earlier do not. Text is only ever appended, so
 * existing offsets never shift.
 */
#include "library/track_store.h"

#include <stdexcept>

namespace tolvaren {

TrackStore::TrackStore(const std::vector<Track>& tracks) {
    rows_.reserve(tracks.size());
    for (const Track& t : tracks) push_back(t);
}

TrackView TrackStore::operator[](size_t index) const noexcept {
    const Row& r = rows_[index];
    // The three texts share one offset and follow each other without separators: with sizes 4, 3
    // and 5, the artist starts at text_at + 4 and the album at text_at + 7.
    const char* text = texts_.data() + r.text_at;
    return TrackView{
        PathView(paths_.data() + r.path_at, r.path_size),
        std::string_view(text, r.title_size),
        std::string_view(text + r.title_size, r.artist_size),
        std::string_view(text + r.title_size + r.artist_size, r.album_size),
        Duration{r.secs, r.nanos},
        r.id,
    };
}

TrackView TrackStore::at(size_t index) const {
    if (index >= size()) throw std::out_of_range("TrackStore::at");
    return (*this)[index];
}

void TrackStore::reserve(size_t tracks, size_t path_chars, size_t text_bytes) {
    rows_.reserve(tracks);
    paths_.reserve(path_chars);
    texts_.reserve(text_bytes);
}

// Appends the texts to the buffers but leaves rows_ alone; the caller must store the returned row.
TrackStore::Row TrackStore::make_row(const TrackView& t) {
    Row r{};
    r.state = FileState::Present;
    r.id = t.id;
    r.secs = t.duration.secs;
    r.nanos = t.duration.nanos;
    r.path_at = paths_.size();
    r.path_size = static_cast<uint32_t>(t.path.size());
    paths_.append(t.path);
    r.text_at = texts_.size();
    r.title_size = static_cast<uint32_t>(t.title.size());
    r.artist_size = static_cast<uint32_t>(t.artist.size());
    r.album_size = static_cast<uint32_t>(t.album.size());
    texts_.append(t.title).append(t.artist).append(t.album);
    return r;
}

void TrackStore::push_back(const TrackView& track) { rows_.push_back(make_row(track)); }

void TrackStore::append_reversed(const TrackStore& other) {
    // The other's buffers go in whole; its rows point into them from here.
    const uint64_t path_base = paths_.size(), text_base = texts_.size();
    paths_.append(other.paths_);
    texts_.append(other.texts_);
    rows_.reserve(rows_.size() + other.rows_.size());
    for (auto r = other.rows_.rbegin(); r != other.rows_.rend(); ++r) {
        // Copying the whole row keeps its file state, which push_back would reset to Present. With
        // 100 characters already in paths_, a path at 20 moves to 120.
        Row row = *r;
        row.path_at += path_base;
        row.text_at += text_base;
        rows_.push_back(row);
    }
}

void TrackStore::set(size_t index, const TrackView& track) {
    // `track` may point into this store, which make_row appends to: copy
    // its texts out first.
    const Track copy = track.to_track();
    // make_row marks every row Present, so the old state is saved and put back.
    const FileState state = rows_[index].state;
    rows_[index] = make_row(copy.view());
    rows_[index].state = state;
}

std::vector<Track> TrackStore::to_vector() const {
    std::vector<Track> out;
    out.reserve(size());
    for (TrackView t : *this) out.push_back(t.to_track());
    return out;
}

}  // namespace tolvaren
