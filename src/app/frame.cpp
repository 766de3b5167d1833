// The per-frame update: the fixed order of work in every frame.
#include <imgui.h>

#include "app/app.h"
#include "ui/panels.h"
#include "ui/style.h"
#include "ui/tracklist.h"

namespace tolvaren {

void App::update() {
    // 1. Visual style.
    apply_visual_style();

    // 2. Engine events.
    drain_engine_events();

    // 3. Scan results.
    drain_scan();

    // 4. Folder picker result.
    poll_folder_dialog();

    // 5. Re-tag messages.

    // 6. Playlist requests left by the sidebar in the previous frame.
    apply_playlist_requests();

    // 7-8. Cover request and result.

    // 9. Re-tag request.
    if (requests.retag_requested) {
        requests.retag_requested = false;
    }

    // 10. Folder request.
    if (requests.add_folder_requested) {
        requests.add_folder_requested = false;
        start_folder_dialog();
    }

    // 11. Show the selected playlist.
    if (view == View::Playlist && selected_playlist != loaded_playlist) load_playlist();

    // 12. Layout. Outer areas first: the bottom bar spans the whole width.
    ScreenLayout screen;
    screen.begin_bottom_bar();
    screen.end_bottom_bar();
    screen.begin_sidebar();
    screen.end_sidebar();
    if (now_playing_open) {
        screen.begin_right_panel();
        screen.end_right_panel();
    }
    screen.begin_central();
    const TrackListModel model{view,      playlists,         playlist_tracks, selected_playlist,
                               transport.current, transport.playing};
    track_action = show_track_list(model, library, list, editor.creating_playlist);
    screen.end_central();

    // 13. Apply the track list's action.
    apply_track_action(track_action);

    // Characters the next frames must be able to draw.
    note_font_texts();

    // 14. The next frame comes within 250 ms: the frame loop never waits longer.
}

}  // namespace tolvaren
