#include "app/app.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "util/text.h"

namespace tolvaren {

namespace {

void append_key(std::string& blob, const Track& t) {
    append_lower(blob, t.title);
    blob.push_back('\0');
    append_lower(blob, t.artist);
    blob.push_back('\0');
    append_lower(blob, t.album);
    blob.push_back('\0');
}

}  // namespace

App::App(LibraryDb db_, AudioEngine engine_) : engine(std::move(engine_)), db(std::move(db_)) {
    auto loaded = db.load_tracks();
    if (loaded) {
        tracks = std::move(*loaded);
        size_t text_bytes = 0;
        for (const Track& t : tracks) text_bytes += t.title.size() + t.artist.size() + t.album.size() + 3;
        search_blob_.reserve(text_bytes + text_bytes / 16);
        key_start_.reserve(tracks.size() + 1);
        known_paths.reserve(tracks.size());
        for (const Track& t : tracks) {
            known_paths.insert(t.path);
            append_search_key(t);
        }
    }
    if (auto lists = db.load_playlists()) playlists = std::move(*lists);
    refilter();
}

void App::append_track(Track track) {
    known_paths.insert(track.path);
    append_search_key(track);
    tracks.push_back(std::move(track));
}

void App::append_search_key(const Track& track) {
    append_key(search_blob_, track);
    key_start_.push_back(search_blob_.size());
}

void App::replace_track(size_t index, Track track) {
    if (index >= tracks.size()) return;
    if (tracks[index].path != track.path) {
        // known_paths holds every path of `tracks`; drop the old one only if no other track has it.
        bool still_used = false;
        for (size_t i = 0; i < tracks.size() && !still_used; ++i)
            still_used = i != index && tracks[i].path == tracks[index].path;
        if (!still_used) known_paths.erase(tracks[index].path);
        known_paths.insert(track.path);
    }
    // Splice the new key into the blob in place of the old one and shift the later starts.
    std::string key;
    append_key(key, track);
    const size_t begin = key_start_[index], end = key_start_[index + 1];
    search_blob_.replace(begin, end - begin, key);
    const auto shift = static_cast<std::ptrdiff_t>(key.size()) - static_cast<std::ptrdiff_t>(end - begin);
    if (shift != 0)
        for (size_t i = index + 1; i < key_start_.size(); ++i)
            key_start_[i] = static_cast<size_t>(static_cast<std::ptrdiff_t>(key_start_[i]) + shift);
    tracks[index] = std::move(track);
}

void App::refilter() {
    search_lower = to_lower(search);
    visible.clear();
    visible.reserve(tracks.size());
    if (search_lower.empty()) {
        for (size_t i = 0; i < tracks.size(); ++i) visible.push_back(i);
        return;
    }
    // Fields end with NUL, which a search text never holds, so a match never
    // spans two fields or two tracks. After a hit the search resumes at the
    // next track's key: each track is listed once, in order.
    const char* blob = search_blob_.data();
    const size_t blob_size = search_blob_.size();
    const size_t n = search_lower.size();
    size_t track = 0;
    size_t pos = 0;
    while (pos + n <= blob_size) {
        const void* hit = memmem(blob + pos, blob_size - pos, search_lower.data(), n);
        if (hit == nullptr) break;
        const auto at = static_cast<size_t>(static_cast<const char*>(hit) - blob);
        // Walk forward to the key that holds the hit; hits come in ascending order.
        if (at >= key_start_[track + 1])
            track = static_cast<size_t>(std::upper_bound(key_start_.begin() + static_cast<std::ptrdiff_t>(track),
                                                         key_start_.end(), at) -
                                        key_start_.begin()) - 1;
        visible.push_back(track);
        pos = key_start_[track + 1];
        ++track;
    }
}

void App::load_playlist() {
    if (selected_playlist) {
        auto entries = db.playlist_entries(*selected_playlist);
        playlist_tracks = entries ? std::move(*entries) : std::vector<Track>{};
    }
    loaded_playlist = selected_playlist;
}

bool App::on_exit() {
    (void)engine.commands.send(cmd::Shutdown{});
    // The caller shuts SDL down next, which closes any audio device still open.
    // Give the audio thread a moment to close its own first (its event channel
    // closes when it has), so the two never close the same device at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now())
        if (engine.events.recv_timeout(deadline - now).is_closed()) return true;
    return false;
}

bool App::wants_animation() const { return scanning || tagging || drag_from.has_value(); }

}  // namespace tolvaren
