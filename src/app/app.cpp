#include "app/app.h"

#include <cstring>

#include "util/text.h"

namespace tolvaren {

namespace {

std::string search_key(const Track& t) {
    std::string key = to_lower(t.title);
    key.push_back('\0');
    key += to_lower(t.artist);
    key.push_back('\0');
    key += to_lower(t.album);
    return key;
}

}  // namespace

App::App(LibraryDb db_, AudioEngine engine_) : engine(std::move(engine_)), db(std::move(db_)) {
    auto loaded = db.load_tracks();
    if (loaded) {
        tracks.reserve(loaded->size());
        search_keys_.reserve(loaded->size());
        known_paths.reserve(loaded->size());
        for (Track& t : *loaded) append_track(std::move(t));
    }
    if (auto lists = db.load_playlists()) playlists = std::move(*lists);
    refilter();
}

void App::append_track(Track track) {
    known_paths.insert(track.path);
    search_keys_.push_back(search_key(track));
    tracks.push_back(std::move(track));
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
    search_keys_[index] = search_key(track);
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
    // Keys join the three fields with NUL, which a search text never holds,
    // so one search per track finds exactly the matches within a field.
    const char* needle = search_lower.data();
    const size_t n = search_lower.size();
    for (size_t i = 0; i < search_keys_.size(); ++i) {
        const std::string& key = search_keys_[i];
        if (key.size() >= n && memmem(key.data(), key.size(), needle, n) != nullptr) visible.push_back(i);
    }
}

void App::load_playlist() {
    if (selected_playlist) {
        auto entries = db.playlist_entries(*selected_playlist);
        playlist_tracks = entries ? std::move(*entries) : std::vector<Track>{};
    }
    loaded_playlist = selected_playlist;
}

void App::on_exit() { (void)engine.commands.send(cmd::Shutdown{}); }

bool App::wants_animation() const { return scanning || tagging || drag_from.has_value(); }

}  // namespace tolvaren
