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

LibraryIndex::LibraryIndex(TrackStore tracks) : tracks_(std::move(tracks)) {
    // The lookups by path and id and the search keys share nothing but the
    // tracks they read: for a large library the lookups are built on a
    // second thread meanwhile, which takes a good part off the start-up.
    auto build_lookups = [this] {
        grow_paths(tracks_.size());  // which enters every track's path
        by_id_.reserve(tracks_.size());
        for (size_t i = 0; i < tracks_.size(); ++i) by_id_.emplace_back(tracks_[i].id, i);
        std::sort(by_id_.begin(), by_id_.end());
    };
    platform::Worker lookups;
    if (tracks_.size() >= kParallelBuild) lookups = platform::spawn_worker("index", build_lookups);
    else build_lookups();

    size_t text_bytes = 0;
    for (const TrackView t : tracks_) text_bytes += t.title.size() + t.artist.size() + t.album.size() + 3;
    keys_.reserve(text_bytes + text_bytes / 16);
    key_start_.reserve(tracks_.size() + 1);
    visible_.reserve(tracks_.size());
    for (size_t i = 0; i < tracks_.size(); ++i) {
        add_key(tracks_[i]);
        visible_.push_back(i);
    }
    // `lookups` waits for the other half as it goes.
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
    recent_.clear();  // answers without this track
    const size_t index = tracks_.size();
    insert_id(track.id, index);
    add_key(track.view());
    tracks_.push_back(track);
    insert_path(index);
    // Indices only grow, so `visible` stays ascending.
    if (search_lower_.empty() || key_matches(index, search_lower_)) visible_.push_back(index);
}

void LibraryIndex::replace(size_t index, Track track) {
    if (index >= tracks_.size()) return;
    recent_.clear();  // answers for the old texts
    const TrackView old = tracks_[index];
    const bool moved = old.path != track.path;
    if (moved) erase_path(index);
    if (old.id != track.id) {
        const std::pair<int64_t, size_t> entry(old.id, index);
        if (auto it = std::lower_bound(by_id_.begin(), by_id_.end(), entry); it != by_id_.end() && *it == entry)
            by_id_.erase(it);
        insert_id(track.id, index);
    }
    // Splice the new key in place of the old one and shift the later starts.
    std::string key;
    append_key(key, track.view());
    const size_t begin = key_start_[index], end = key_start_[index + 1];
    count_bytes(key_of(index), -1);
    count_bytes(key, +1);
    keys_.replace(begin, end - begin, key);
    const auto shift = static_cast<std::ptrdiff_t>(key.size()) - static_cast<std::ptrdiff_t>(end - begin);
    if (shift != 0)
        for (size_t i = index + 1; i < key_start_.size(); ++i)
            key_start_[i] = static_cast<size_t>(static_cast<std::ptrdiff_t>(key_start_[i]) + shift);
    tracks_.set(index, track.view());
    if (moved) insert_path(index);

    const bool now = search_lower_.empty() || key_matches(index, search_lower_);
    const auto at = std::lower_bound(visible_.begin(), visible_.end(), index);
    const bool was = at != visible_.end() && *at == index;
    if (now && !was) visible_.insert(at, index);
    if (!now && was) visible_.erase(at);
}

void LibraryIndex::refilter(std::string_view search) {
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
    while (kept > std::max<size_t>(tracks_.size(), 1) || recent_.size() > kRecentSearches) {
        kept -= recent_.front().visible.size();
        recent_.erase(recent_.begin());
    }
}

void LibraryIndex::filter(std::string_view previous, const std::vector<size_t>& narrowed) {
    visible_.reserve(tracks_.size());
    if (search_lower_.empty()) {
        for (size_t i = 0; i < tracks_.size(); ++i) visible_.push_back(i);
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
        narrowed.size() <= tracks_.size() / 3) {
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

void LibraryIndex::grow_paths(size_t wanted) {
    size_t size = 16;
    while (size < 2 * wanted) size *= 2;
    if (size <= path_slots_.size()) return;
    path_slots_.assign(size, 0);
    path_count_ = 0;
    for (size_t i = 0; i < tracks_.size(); ++i) insert_path_hashed(path_hash(tracks_[i].path), i);
}

void LibraryIndex::insert_path(size_t index) {
    if (2 * (path_count_ + 1) > path_slots_.size()) grow_paths(std::max<size_t>(path_count_ + 1, tracks_.size()));
    // Growing put every track in, this one too.
    else insert_path_hashed(path_hash(tracks_[index].path), index);
}

void LibraryIndex::insert_path_hashed(uint64_t hash, size_t index) {
    const size_t mask = path_slots_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (path_slots_[i] != 0) i = (i + 1) & mask;
    path_slots_[i] = slot_of(hash, index);
    ++path_count_;
}

void LibraryIndex::erase_path(size_t index) {
    const uint64_t hash = path_hash(tracks_[index].path);
    const size_t mask = path_slots_.size() - 1;
    size_t i = static_cast<size_t>(hash) & mask;
    while (path_slots_[i] != slot_of(hash, index)) {
        if (path_slots_[i] == 0) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion: later entries of the run that could sit in
    // the freed slot move up, so no probe ever stops early at a hole.
    size_t hole = i;
    for (size_t j = (i + 1) & mask; path_slots_[j] != 0; j = (j + 1) & mask) {
        const size_t home = static_cast<size_t>(path_hash(tracks_[index_in(path_slots_[j])].path)) & mask;
        // The entry at j may move to the hole when its home is not in (hole, j].
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            path_slots_[hole] = path_slots_[j];
            hole = j;
        }
    }
    path_slots_[hole] = 0;
    --path_count_;
}

std::optional<size_t> LibraryIndex::index_of_path(PathView path) const {
    if (path_slots_.empty()) return std::nullopt;
    const uint64_t hash = path_hash(path);
    const uint64_t high = hash & ~uint64_t{0xFFFFFFFF};
    const size_t mask = path_slots_.size() - 1;
    std::optional<size_t> first;
    for (size_t i = static_cast<size_t>(hash) & mask; path_slots_[i] != 0; i = (i + 1) & mask) {
        const uint64_t slot = path_slots_[i];
        if ((slot & ~uint64_t{0xFFFFFFFF}) != high) continue;
        const size_t index = index_in(slot);
        if (tracks_[index].path == path && (!first || index < *first)) first = index;
    }
    return first;
}

std::optional<size_t> LibraryIndex::index_of_id(int64_t id) const {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, size_t>(id, 0));
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    return it->second;
}

bool LibraryIndex::key_matches(size_t index, std::string_view needle_lower) const {
    return key_of(index).find(needle_lower) != std::string_view::npos;
}

bool LibraryIndex::matches(const Track& track, std::string_view needle_lower) const {
    if (needle_lower.empty()) return true;
    if (auto i = index_of_id(track.id); i && tracks_[*i].title == track.title && tracks_[*i].artist == track.artist &&
                                        tracks_[*i].album == track.album)
        return key_matches(*i, needle_lower);
    std::string key;
    append_key(key, track.view());
    return std::string_view(key).find(needle_lower) != std::string_view::npos;
}

}  // namespace tolvaren
