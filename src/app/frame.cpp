// The per-frame update: the fixed order of work in every frame.
#include <imgui.h>

#include <chrono>
#include <utility>

#include "app/app.h"
#include "ui/controls.h"
#include "ui/panels.h"
#include "ui/sidebar.h"
#include "ui/style.h"
#include "ui/tracklist.h"

namespace tolvaren {

void App::update() {
    // 1. Visual style.
    apply_visual_style();

    // 2. Engine events, then the desktop's media controls.
    drain_engine_events();
    drain_media_commands();

    // 3. Scan results.
    drain_scan();

    // 4. Folder picker result, and what was dropped onto the window.
    poll_folder_dialog();
    apply_drops();

    // 5. Re-tag messages, and the restore job's.
    drain_tags();
    drain_restore();

    // 6. Playlist requests left by the sidebar in the previous frame.
    apply_playlist_requests();

    // 7-8. Cover request and result.
    cover.follow(transport.current, tracks(), wake_);
    cover.apply();

    // 9. Re-tag request.
    if (requests.retag_requested) {
        requests.retag_requested = false;
        start_retag();
    }
    if (std::exchange(requests.restore_run_requested, false)) restore_last_run();
    if (std::exchange(requests.remove_missing_requested, false)) remove_missing_tracks();

    // 10. Folder request.
    if (requests.add_folder_requested) {
        requests.add_folder_requested = false;
        start_folder_dialog();
    }

    // 11. Show the selected playlist.
    if (view == View::Playlist && selected_playlist != loaded_playlist) load_playlist();

    // The keyboard acts before the layout, so the frame shows what it did.
    apply_key_requests(read_key_requests());

    // 12. Layout. Outer areas first: the bottom bar spans the whole width.
    ScreenLayout screen;
    screen.begin_bottom_bar();
    show_transport_bar(transport, transport_requests, now_playing_open, tracks(), cover.texture);
    screen.end_bottom_bar();
    screen.begin_sidebar();
    // A restore shows its lines (and then its summary) where the re-tag does,
    // and holds the re-tag back meanwhile.
    const bool restore_line = undo.shows_line(std::chrono::steady_clock::now()) && (undo.restoring || !tagging);
    const SidebarModel sidebar{playlists,
                               tracks().size() - library.count_of(FileState::Removed),
                               scanning,
                               tagging || restore_line,
                               restore_line ? undo.status : tag_status,
                               undo.last_run_files,
                               import_.note(),
                               library.count_of(FileState::Missing),
                               library.count_of(FileState::Offline)};
    show_sidebar(sidebar, view, selected_playlist, editor, requests);
    screen.end_sidebar();
    if (now_playing_open) {
        screen.begin_right_panel();
        std::optional<NowPlayingTrack> shown;
        if (transport.current && *transport.current < tracks().size()) {
            const TrackView t = tracks()[*transport.current];
            shown = NowPlayingTrack{std::string(t.title), std::string(t.artist), std::string(t.album)};
        }
        bool close = false;
        paint_now_playing_panel(cover.texture, shown, transport.position, transport.duration, close);
        if (close) now_playing_open = false;
        screen.end_right_panel();
    }
    screen.begin_central();
    const TrackListModel model{view,      playlists,         playlist_tracks, selected_playlist,
                               transport.current, transport.playing, &undo.restorable};
    track_action = show_track_list(model, library, list, editor.creating_playlist);
    screen.end_central();

    // What the bar, the keys and the media controls asked of the transport,
    // in the order they asked.
    apply_transport_requests();

    // 13. Apply the track list's action.
    apply_track_action(track_action);

    // The track to follow the current one without a gap, as the play order now says.
    prepare_next_track();

    // Characters the next frames must be able to draw.
    note_font_texts();

    // What the desktop's media controls show.
    publish_media_state();

    // 14. The next frame comes within 250 ms: the frame loop never waits longer.
}

}  // namespace tolvaren
