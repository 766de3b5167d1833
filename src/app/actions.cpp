// User actions: the sidebar's requests and the track list's action, carried
// out on the UI thread with the database and the engine.
#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "ui/controls.h"

namespace tolvaren {

void App::apply_playlist_requests() {
    if (auto name = std::exchange(requests.pending_create_playlist, std::nullopt)) {
        // A name the database did not take is dropped.
        if (auto id = db.create_playlist(*name)) playlists.push_back(Playlist{std::move(*name), *id});
    }
    if (auto rename = std::exchange(requests.pending_rename, std::nullopt)) {
        auto& [id, name] = *rename;
        (void)db.rename_playlist(id, name);  // the screen follows the request either way
        auto it = std::find_if(playlists.begin(), playlists.end(), [&](const Playlist& p) { return p.id == id; });
        if (it != playlists.end()) it->name = std::move(name);
    }
    if (auto id = std::exchange(requests.pending_delete_playlist, std::nullopt)) {
        (void)db.delete_playlist(*id);
        std::erase_if(playlists, [&](const Playlist& p) { return p.id == *id; });
        if (selected_playlist == *id) {
            selected_playlist.reset();
            playlist_tracks.clear();
            view = View::Library;
            loaded_playlist.reset();
        }
    }
}

void App::remove_missing_tracks() {
    std::vector<size_t> indices;
    std::vector<int64_t> ids;
    for (size_t i = 0; i < tracks().size(); ++i) {
        if (library.file_state(i) != FileState::Missing) continue;
        indices.push_back(i);
        ids.push_back(tracks()[i].id);
    }
    if (ids.empty()) return;
    if (auto removed = db.delete_tracks(ids); !removed) {
        std::fprintf(stderr, "[library] cannot remove the missing tracks: %s\n", removed.error().message.c_str());
        return;
    }
    library.remove(indices);
    if (loaded_playlist) load_playlist();
}

void App::apply_track_action(const TrackAction& action) {
    std::visit(
        [this](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, act::Play>) {
                // A file known to be gone is not played: the track playing, if
                // any, goes on, and the bar says why nothing else does.
                if (library.file_state(a.index) != FileState::Present) {
                    show_note(transport, "File not found");
                    return;
                }
                play_track(a.index);
            } else if constexpr (std::is_same_v<A, act::AddToPlaylist>) {
                (void)db.add_to_playlist(a.playlist_id, a.track_id);
                if (selected_playlist == a.playlist_id) load_playlist();
            } else if constexpr (std::is_same_v<A, act::RemoveFromPlaylist>) {
                if (!selected_playlist) return;
                (void)db.remove_from_playlist(*selected_playlist, a.track_id);
                load_playlist();
            } else if constexpr (std::is_same_v<A, act::Move>) {
                if (!selected_playlist) return;
                (void)db.move_in_playlist(*selected_playlist, static_cast<int64_t>(a.from),
                                          static_cast<int64_t>(a.to));
                load_playlist();
            } else if constexpr (std::is_same_v<A, act::RestoreTags>) {
                restore_track(a.index);
            }
        },
        action);
}

}  // namespace tolvaren
