#include "library/library_index.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/threads.h"
#include "util/text.h"

namespace tolvaren {

namespace {

void append_key(std::string& keys, const TrackView& t) {
    append_lower(keys, t.title);
    keys.push_back('\0');
    append_lower(keys, t.artist);
    keys.push_back('\0');
    append_lower(keys, t.album);
    keys.push_back('\0');
}

// Where `needle` (not empty) first occurs in haystack[from, end), or npos.
// memchr looks for the needle's byte at `anchor`, chosen as the one rarest
// in the haystack, and each place it stops is checked whole: on the search
// keys of a library that skips far more than a search for the first byte.
size_t find_anchored(std::string_view haystack, size_t from, std::string_view needle, size_t anchor) {
    if (from > haystack.size() || haystack.size() - from < needle.size()) return std::string_view::npos;
    const char* const base = haystack.data();
    const char* const last = base + (haystack.size() - needle.size());  // the last place a match can start
    const char* p = base + from + anchor;
    const char* const end = last + anchor + 1;
    while (p < end) {
        p = static_cast<const char*>(std::memchr(p, needle[anchor], static_cast<size_t>(end - p)));
        if (p == nullptr) break;
        const char* start = p - anchor;
        if (std::memcmp(start, needle.data(), needle.size()) == 0) return static_cast<size_t>(start - base);
        ++p;
    }
    return std::string_view::npos;
}

}  // namespace

// The lookups by path and the search keys of the loaded tracks.
struct LibraryIndex::Built {
    PathTable paths;
    std::string keys;
    std::vector<size_t> key_start{0};
    std::array<size_t, 256> byte_counts{};
};

namespace {

// Every track's search key, end to end, and how often each byte occurs in
// them. False when the builder was asked to stop first.
bool build_keys(const TrackStore& tracks, std::string& keys, std::vector<size_t>& key_start,
                std::array<size_t, 256>& byte_counts) {
    size_t text_bytes = 0;
    for (const TrackView t : tracks) text_bytes += t.title.size() + t.artist.size() + t.album.size() + 3;
    keys.reserve(text_bytes + text_bytes / 16);
    key_start.reserve(tracks.size() + 1);
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i % 4096 == 0 && platform::stop_requested()) return false;
        append_key(keys, tracks[i]);
        key_start.push_back(keys.size());
    }
    for (const char c : keys) ++byte_counts[static_cast<unsigned char>(c)];
    return true;
}

// (id, index) of every track, ascending by id. Ids are row numbers, nearly
// always close to 1..n: they are then placed by their value, without a sort.
std::vector<std::pair<int64_t, size_t>> ids_in_order(const TrackStore& tracks) {
    std::vector<std::pair<int64_t, size_t>> by_id;
    by_id.reserve(tracks.size());
    if (tracks.empty()) return by_id;
    int64_t low = tracks[0].id, high = low;
    for (const TrackView t : tracks) {
        low = std::min(low, t.id);
        high = std::max(high, t.id);
    }
    const uint64_t span = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    if (span < 4 * static_cast<uint64_t>(tracks.size())) {
        constexpr size_t kNone = ~size_t{0};
        std::vector<size_t> at(static_cast<size_t>(span) + 1, kNone);
        bool unique = true;
        for (size_t i = 0; i < tracks.size(); ++i) {
            size_t& slot = at[static_cast<size_t>(static_cast<uint64_t>(tracks[i].id) - static_cast<uint64_t>(low))];
            unique = unique && slot == kNone;
            slot = i;
        }
        if (unique) {
            for (size_t k = 0; k < at.size(); ++k)
                if (at[k] != kNone) by_id.emplace_back(static_cast<int64_t>(static_cast<uint64_t>(low) + k), at[k]);
            return by_id;
        }
        by_id.clear();
    }
    for (size_t i = 0; i < tracks.size(); ++i) by_id.emplace_back(tracks[i].id, i);
    std::sort(by_id.begin(), by_id.end());
    return by_id;
}

}  // namespace

LibraryIndex::LibraryIndex() : tracks_(std::make_unique<TrackStore>()) {}

LibraryIndex::LibraryIndex(TrackStore tracks) : tracks_(std::make_unique<TrackStore>(std::move(tracks))) {
    const size_t n = tracks_->size();
    by_id_ = ids_in_order(*tracks_);
    visible_.resize(n);
    for (size_t i = 0; i < n; ++i) visible_[i] = i;
    auto build = [tracks = tracks_.get()](Built& out) {
        if (!build_keys(*tracks, out.keys, out.key_start, out.byte_counts)) return;
        grow_paths(out.paths, *tracks, tracks->size());
    };
    if (n < kParallelBuild) {
        Built built;
        build(built);
        paths_ = std::move(built.paths);
        keys_ = std::move(built.keys);
        key_start_ = std::move(built.key_start);
        byte_counts_ = built.byte_counts;
        return;
    }
    // The list shows without them; a search or a lookup waits for them.
    built_ = std::make_unique<Built>();
    builder_ = platform::spawn_worker("index", [build, out = built_.get()] { build(*out); });
}

LibraryIndex::LibraryIndex(LibraryIndex&&) noexcept = default;
LibraryIndex& LibraryIndex::operator=(LibraryIndex&&) noexcept = default;

LibraryIndex::~LibraryIndex() {
    builder_.request_stop();
    builder_.join();
}

void LibraryIndex::take_build() {
    if (!built_) return;
    builder_.join();
    paths_ = std::move(built_->paths);
    keys_ = std::move(built_->keys);
    key_start_ = std::move(built_->key_start);
    byte_counts_ = built_->byte_counts;
    built_.reset();
}

void LibraryIndex::insert_id(int64_t id, size_t index) {
    const std::pair<int64_t, size_t> entry(id, index);
    if (by_id_.empty() || by_id_.back() < entry) by_id_.push_back(entry);
    else by_id_.insert(std::lower_bound(by_id_.begin(), by_id_.end(), entry), entry);
}

void LibraryIndex::add_key(const TrackView& track) {
    const size_t begin = keys_.size();
    append_key(keys_, track);
    key_start_.push_back(keys_.size());
    count_bytes(std::string_view(keys_).substr(begin), +1);
}

void LibraryIndex::count_bytes(std::string_view key, int sign) {
    for (const char c : key) {
        size_t& n = byte_counts_[static_cast<unsigned char>(c)];
        n = sign > 0 ? n + 1 : n - 1;
    }
}

void LibraryIndex::append(Track track) {
    take_build();  // the builder reads the tracks
    recent_.clear();  // answers without this track
    const size_t index = tracks_->size();
    insert_id(track.id, index);
    add_key(track.view());
    tracks_->push_back(track);
    insert_path(index);
    // Indices only grow, so `visible` stays ascending.
    if (search_lower_.empty() || key_matches(index, search_lower_)) visible_.push_back(index);
}

void LibraryIndex::replace(size_t index, Track track) {
    if (index >= tracks_->size()) return;
    take_build();  // the builder reads the tracks
    recent_.clear();  // answers for the old texts
    const TrackView old = (*tracks_)[index];
    const bool moved = old.path != track.path;
    if (moved) erase_path(index);
    if (old.id != track.id) {
        const std::pair<int64_t, size_t> entry(old.id, index);
        if (auto it = std::lower_bound(by_id_.begin(), by_id_.end(), entry); it != by_id_.end() && *it == entry)
            by_id_.erase(it);
        insert_id(track.id, index);
    }
    // Splice the new key in place of the old one and shift the later starts
    // (a track that only moved keeps its key: no shift over the library).
    std::string key;
    append_key(key, track.view());
    const size_t begin = key_start_[index], end = key_start_[index + 1];
    if (key == key_of(index)) {
        tracks_->set(index, track.view());
        if (moved) insert_path(index);
        return;
    }
    count_bytes(key_of(index), -1);
    count_bytes(key, +1);
    keys_.replace(begin, end - begin, key);
    const auto shift = static_cast<std::ptrdiff_t>(key.size()) - static_cast<std::ptrdiff_t>(end - begin);
    if (shift != 0)
        for (size_t i = index + 1; i < key_start_.size(); ++i)
            key_start_[i] = static_cast<size_t>(static_cast<std::ptrdiff_t>(key_start_[i]) + shift);
    tracks_->set(index, track.view());
    if (moved) insert_path(index);

    const bool now = search_lower_.empty() || key_matches(index, search_lower_);
    const auto at = std::lower_bound(visible_.begin(), visible_.end(), index);
    const bool was = at != visible_.end() && *at == index;
    if (now && !was) visible_.insert(at, index);
    if (!now && was) visible_.erase(at);
}

void LibraryIndex::set_file_state(size_t index, FileState state) {
    if (index >= tracks_->size()) return;
    const FileState old = tracks_->file_state(index);
    // A removed track stays removed; removing goes through remove().
    if (old == state || old == FileState::Removed || state == FileState::Removed) return;
    if (old != FileState::Present) --state_counts_[static_cast<size_t>(old)];
    if (state != FileState::Present) ++state_counts_[static_cast<size_t>(state)];
    tracks_->set_file_state(index, state);
}

void LibraryIndex::remove(const std::vector<size_t>& indices) {
    take_build();
    recent_.clear();
    bool any = false;
    for (size_t index : indices) {
        if (index >= tracks_->size() || tracks_->file_state(index) == FileState::Removed) continue;
        const FileState old = tracks_->file_state(index);
        if (old != FileState::Present) --state_counts_[static_cast<size_t>(old)];
        ++state_counts_[static_cast<size_t>(FileState::Removed)];
        tracks_->set_file_state(index, FileState::Removed);
        erase_path(index);
        const std::pair<int64_t, size_t> entry(tracks_->operator[](index).id, index);
        if (auto it = std::lower_bound(by_id_.begin(), by_id_.end(), entry); it != by_id_.end() && *it == entry)
            by_id_.erase(it);
        any = true;
    }
    if (!any) return;
    // A removed track's search key is emptied, so that no search finds it:
    // the keys are laid out again once for the whole batch.
    std::string keys;
    keys.reserve(keys_.size());
    std::vector<size_t> starts;
    starts.reserve(key_start_.size());
    starts.push_back(0);
    byte_counts_ = {};
    for (size_t i = 0; i < tracks_->size(); ++i) {
        if (tracks_->file_state(i) != FileState::Removed) keys.append(key_of(i));
        starts.push_back(keys.size());
    }
    keys_ = std::move(keys);
    key_start_ = std::move(starts);
    count_bytes(keys_, +1);
    std::erase_if(visible_, [&](size_t i) { return tracks_->file_state(i) == FileState::Removed; });
}

void LibraryIndex::refilter(std::string_view search) {
    take_build();
    std::string previous = std::exchange(search_lower_, to_lower(search));
    std::vector<size_t> narrowed;
    narrowed.swap(visible_);
    // Going back to a recent search (erasing what was typed after it) takes
    // its answer as it was.
    const auto recent = std::find_if(recent_.begin(), recent_.end(),
                                     [&](const RecentSearch& r) { return r.search == search_lower_; });
    if (recent != recent_.end()) {
        visible_ = std::move(recent->visible);
        recent_.erase(recent);
    } else {
        filter(previous, narrowed);
    }
    remember(std::move(previous), std::move(narrowed));
}

void LibraryIndex::remember(std::string search, std::vector<size_t> visible) {
    // Every track matches an empty search, which needs no keeping; the
    // answers kept hold at most as many entries as the library has tracks.
    if (search.empty() || search == search_lower_) return;
    visible.shrink_to_fit();  // it was given room for every track
    recent_.push_back(RecentSearch{std::move(search), std::move(visible)});
    size_t kept = 0;
    for (const RecentSearch& r : recent_) kept += r.visible.size();
    while (kept > std::max<size_t>(tracks_->size(), 1) || recent_.size() > kRecentSearches) {
        kept -= recent_.front().visible.size();
        recent_.erase(recent_.begin());
    }
}

void LibraryIndex::filter(std::string_view previous, const std::vector<size_t>& narrowed) {
    visible_.reserve(tracks_->size());
    if (search_lower_.empty()) {
        const bool removed = state_counts_[static_cast<size_t>(FileState::Removed)] > 0;
        for (size_t i = 0; i < tracks_->size(); ++i)
            if (!removed || tracks_->file_state(i) != FileState::Removed) visible_.push_back(i);
        return;
    }
    // Fields end with NUL, which a search text never holds, so a match never
    // spans two fields or two tracks.
    const std::string_view needle(search_lower_);
    const size_t anchor = rarest_byte(needle);
    // A search that holds the previous one matches a subset of what that
    // matched: when that was not too many tracks, only their keys are
    // searched. Checking one key at a time costs about twice as much per
    // track as the pass over all the keys below (measured on a million
    // tracks), so up to a third of the library it is the quicker.
    if (!previous.empty() && search_lower_.find(previous) != std::string::npos &&
        narrowed.size() <= tracks_->size() / 3) {
        for (size_t track : narrowed)
            if (find_anchored(key_of(track), 0, needle, anchor) != std::string_view::npos) visible_.push_back(track);
        return;
    }
    // Otherwise one pass over all the keys: after a hit the search resumes
    // at the next track's key, so each track is listed once, in order.
    const std::string_view keys(keys_);
    size_t track = 0;
    size_t pos = 0;
    for (;;) {
        const size_t at = find_anchored(keys, pos, needle, anchor);
        if (at == std::string_view::npos) break;
        // Walk forward to the key that holds the hit. Hits come in ascending
        // order and mostly a few keys apart: gallop from the last one, then
        // search the stretch the hit is in.
        if (at >= key_start_[track + 1]) {
            size_t low = track + 1, step = 1;  // key_start_[low] <= at
            while (low + step < key_start_.size() && key_start_[low + step] <= at) {
                low += step;
                step *= 2;
            }
            const auto high = key_start_.begin() + static_cast<std::ptrdiff_t>(std::min(low + step, key_start_.size()));
            track = static_cast<size_t>(
                        std::upper_bound(key_start_.begin() + static_cast<std::ptrdiff_t>(low), high, at) -
                        key_start_.begin()) -
                    1;
        }
        visible_.push_back(track);
        pos = key_start_[track + 1];
        ++track;
    }
}

size_t LibraryIndex::rarest_byte(std::string_view needle) const {
    size_t best = 0;
    for (size_t i = 1; i < needle.size(); ++i)
        if (byte_counts_[static_cast<unsigned char>(needle[i])] < byte_counts_[static_cast<unsigned char>(needle[best])])
            best = i;
    return best;
}

std::string_view LibraryIndex::key_of(size_t index) const {
    return std::string_view(keys_.data() + key_start_[index], key_start_[index + 1] - key_start_[index]);
}

uint64_t LibraryIndex::path_hash(PathView path) {
    return std::hash<PathView>{}(path);
}

namespace {

constexpr uint64_t slot_of(uint64_t hash, size_t index) { return (hash & ~uint64_t{0xFFFFFFFF}) | (index + 1); }
constexpr size_t index_in(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFF) - 1; }

}  // namespace

void LibraryIndex::grow_paths(PathTable& table, const TrackStore& tracks, size_t wanted) {
    size_t size = 16;
    while (size < 2 * wanted) size *= 2;
    if (size <= table.slots.size()) return;
    table.slots.assign(size, 0);
    table.count = 0;
    for (size_t i = 0; i < tracks.size(); ++i) {
        if (i % 4096 == 0 && platform::stop_requested()) return;  // the index is going: no one will look
        insert_path_hashed(table, path_hash(tracks[i].path), i);
    }
}

void LibraryIndex::insert_path(size_t index) {
    if (2 * (paths_.count + 1) > paths_.slots.size())
        grow_paths(paths_, *tracks_, std::max<size_t>(paths_.count + 1, tracks_->size()));
    // Growing put every track in, this one too.
    else insert_path_hashed(paths_, path_hash((*tracks_)[index].path), index);
}

void LibraryIndex::insert_path_hashed(PathTable& table, uint64_t hash, size_t index) {
    const size_t mask = table.slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (table.slots[i] != 0) i = (i + 1) & mask;
    table.slots[i] = slot_of(hash, index);
    ++table.count;
}

void LibraryIndex::erase_path(size_t index) {
    std::vector<uint64_t>& slots = paths_.slots;
    const uint64_t hash = path_hash((*tracks_)[index].path);
    const size_t mask = slots.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (slots[i] != slot_of(hash, index)) {
        if (slots[i] == 0) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion: later entries of the run that could sit in
    // the freed slot move up, so no probe ever stops early at a hole.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; slots[j] != 0; j = (j + 1) & mask) {
        const size_t home = static_cast<size_t>(path_hash((*tracks_)[index_in(slots[j])].path)) & mask;
        // The entry at j may move to the hole when its home is not in (hole, j].
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            slots[hole] = slots[j];
            hole = j;
        }
    }
    slots[hole] = 0;
    --paths_.count;
}

std::optional<size_t> LibraryIndex::index_of_path(PathView path) const {
    take_build();
    const std::vector<uint64_t>& slots = paths_.slots;
    if (slots.empty()) return std::nullopt;
    const uint64_t hash = path_hash(path);
    const uint64_t high = hash & ~uint64_t{0xFFFFFFFF};
    const size_t mask = slots.size() - 1;
    std::optional<size_t> first;
    for (size_t i = static_cast<size_t>(hash) & mask; slots[i] != 0; i = (i + 1) & mask) {
        const uint64_t slot = slots[i];
        if ((slot & ~uint64_t{0xFFFFFFFF}) != high) continue;
        const size_t index = index_in(slot);
        if ((*tracks_)[index].path == path && (!first || index < *first)) first = index;
    }
    return first;
}

std::optional<size_t> LibraryIndex::index_of_id(int64_t id) const {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, size_t>(id, 0));
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    return it->second;
}

bool LibraryIndex::key_matches(size_t index, std::string_view needle_lower) const {
    take_build();
    return key_of(index).find(needle_lower) != std::string_view::npos;
}

bool LibraryIndex::matches(const Track& track, std::string_view needle_lower) const {
    if (needle_lower.empty()) return true;
    const TrackStore& tracks = *tracks_;
    if (auto i = index_of_id(track.id); i && tracks[*i].title == track.title && tracks[*i].artist == track.artist &&
                                        tracks[*i].album == track.album)
        return key_matches(*i, needle_lower);
    std::string key;
    append_key(key, track.view());
    return std::string_view(key).find(needle_lower) != std::string_view::npos;
}

}  // namespace tolvaren
