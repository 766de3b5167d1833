#include "library/library_index.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "util/text.h"

namespace tolvaren {

namespace {

void append_key(std::string& keys, const Track& t) {
    append_lower(keys, t.title);
    keys.push_back('\0');
    append_lower(keys, t.artist);
    keys.push_back('\0');
    append_lower(keys, t.album);
    keys.push_back('\0');
}

// Where `needle` first occurs in haystack[from, end), or npos.
size_t find_bytes(std::string_view haystack, size_t from, std::string_view needle) {
    if (from > haystack.size()) return std::string_view::npos;
    const auto begin = haystack.begin() + static_cast<std::ptrdiff_t>(from);
    const auto hit = std::search(begin, haystack.end(), std::boyer_moore_horspool_searcher(needle.begin(), needle.end()));
    return hit == haystack.end() ? std::string_view::npos : static_cast<size_t>(hit - haystack.begin());
}

}  // namespace

LibraryIndex::LibraryIndex(std::vector<Track> tracks) : tracks_(std::move(tracks)) {
    size_t text_bytes = 0;
    for (const Track& t : tracks_) text_bytes += t.title.size() + t.artist.size() + t.album.size() + 3;
    keys_.reserve(text_bytes + text_bytes / 16);
    key_start_.reserve(tracks_.size() + 1);
    by_path_.reserve(tracks_.size());
    by_id_.reserve(tracks_.size());
    visible_.reserve(tracks_.size());
    for (size_t i = 0; i < tracks_.size(); ++i) {
        by_path_.emplace(path_hash(tracks_[i].path), i);
        by_id_.emplace_back(tracks_[i].id, i);
        add_key(tracks_[i]);
        visible_.push_back(i);
    }
    std::sort(by_id_.begin(), by_id_.end());
}

void LibraryIndex::insert_id(int64_t id, size_t index) {
    const std::pair<int64_t, size_t> entry(id, index);
    if (by_id_.empty() || by_id_.back() < entry) by_id_.push_back(entry);
    else by_id_.insert(std::lower_bound(by_id_.begin(), by_id_.end(), entry), entry);
}

void LibraryIndex::add_key(const Track& track) {
    append_key(keys_, track);
    key_start_.push_back(keys_.size());
}

void LibraryIndex::append(Track track) {
    const size_t index = tracks_.size();
    by_path_.emplace(path_hash(track.path), index);
    insert_id(track.id, index);
    add_key(track);
    tracks_.push_back(std::move(track));
    // Indices only grow, so `visible` stays ascending.
    if (search_lower_.empty() || key_matches(index, search_lower_)) visible_.push_back(index);
}

void LibraryIndex::replace(size_t index, Track track) {
    if (index >= tracks_.size()) return;
    Track& old = tracks_[index];
    if (old.path != track.path) {
        auto [first, last] = by_path_.equal_range(path_hash(old.path));
        for (auto it = first; it != last; ++it)
            if (it->second == index) {
                by_path_.erase(it);
                break;
            }
        by_path_.emplace(path_hash(track.path), index);
    }
    if (old.id != track.id) {
        const std::pair<int64_t, size_t> entry(old.id, index);
        if (auto it = std::lower_bound(by_id_.begin(), by_id_.end(), entry); it != by_id_.end() && *it == entry)
            by_id_.erase(it);
        insert_id(track.id, index);
    }
    // Splice the new key in place of the old one and shift the later starts.
    std::string key;
    append_key(key, track);
    const size_t begin = key_start_[index], end = key_start_[index + 1];
    keys_.replace(begin, end - begin, key);
    const auto shift = static_cast<std::ptrdiff_t>(key.size()) - static_cast<std::ptrdiff_t>(end - begin);
    if (shift != 0)
        for (size_t i = index + 1; i < key_start_.size(); ++i)
            key_start_[i] = static_cast<size_t>(static_cast<std::ptrdiff_t>(key_start_[i]) + shift);
    old = std::move(track);

    const bool now = search_lower_.empty() || key_matches(index, search_lower_);
    const auto at = std::lower_bound(visible_.begin(), visible_.end(), index);
    const bool was = at != visible_.end() && *at == index;
    if (now && !was) visible_.insert(at, index);
    if (!now && was) visible_.erase(at);
}

void LibraryIndex::refilter(std::string_view search) {
    search_lower_ = to_lower(search);
    visible_.clear();
    visible_.reserve(tracks_.size());
    if (search_lower_.empty()) {
        for (size_t i = 0; i < tracks_.size(); ++i) visible_.push_back(i);
        return;
    }
    // Fields end with NUL, which a search text never holds, so a match never
    // spans two fields or two tracks. After a hit the search resumes at the
    // next track's key: each track is listed once, in order.
    const std::string_view keys(keys_);
    const std::string_view needle(search_lower_);
    const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
    size_t track = 0;
    size_t pos = 0;
    while (pos + needle.size() <= keys.size()) {
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto hit = std::search(begin, keys.end(), searcher);
        if (hit == keys.end()) break;
        const auto at = static_cast<size_t>(hit - keys.begin());
        // Walk forward to the key that holds the hit; hits come in ascending order.
        if (at >= key_start_[track + 1])
            track = static_cast<size_t>(std::upper_bound(key_start_.begin() + static_cast<std::ptrdiff_t>(track),
                                                         key_start_.end(), at) -
                                        key_start_.begin()) -
                    1;
        visible_.push_back(track);
        pos = key_start_[track + 1];
        ++track;
    }
}

size_t LibraryIndex::path_hash(const PathString& path) { return std::hash<PathString>{}(path); }

std::optional<size_t> LibraryIndex::index_of_path(const PathString& path) const {
    std::optional<size_t> first;
    auto [begin, end] = by_path_.equal_range(path_hash(path));
    for (auto it = begin; it != end; ++it)
        if (tracks_[it->second].path == path && (!first || it->second < *first)) first = it->second;
    return first;
}

std::optional<size_t> LibraryIndex::index_of_id(int64_t id) const {
    auto it = std::lower_bound(by_id_.begin(), by_id_.end(), std::pair<int64_t, size_t>(id, 0));
    if (it == by_id_.end() || it->first != id) return std::nullopt;
    return it->second;
}

bool LibraryIndex::key_matches(size_t index, std::string_view needle_lower) const {
    const std::string_view key(keys_.data() + key_start_[index], key_start_[index + 1] - key_start_[index]);
    return find_bytes(key, 0, needle_lower) != std::string_view::npos;
}

bool LibraryIndex::matches(const Track& track, std::string_view needle_lower) const {
    if (needle_lower.empty()) return true;
    if (auto i = index_of_id(track.id); i && tracks_[*i].title == track.title && tracks_[*i].artist == track.artist &&
                                        tracks_[*i].album == track.album)
        return key_matches(*i, needle_lower);
    std::string key;
    append_key(key, track);
    return find_bytes(key, 0, needle_lower) != std::string_view::npos;
}

}  // namespace tolvaren
