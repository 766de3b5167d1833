// The track list in the central area: the search field and one of three
// views (the library, the upcoming tracks, one playlist), with double click
// to play, context menus and drag-to-reorder in playlists. It never changes
// the library's tracks, the database or the engine: it returns what the user
// asked for as one TrackAction per frame, and writes only its own state (the
// search text, after which it refilters the library, and the drag) and
// `creating_playlist`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "library/library_index.h"
#include "library/track.h"
#include "transport/play_order.h"
#include "ui/views.h"

namespace tolvaren {

namespace act {
struct None {
    friend bool operator==(const None&, const None&) = default;
};
// Play the library track tracks[index].
struct Play {
    size_t index = 0;
    friend bool operator==(const Play&, const Play&) = default;
};
struct AddToPlaylist {
    int64_t playlist_id = 0;
    int64_t track_id = 0;
    friend bool operator==(const AddToPlaylist&, const AddToPlaylist&) = default;
};
// Remove from the selected playlist.
struct RemoveFromPlaylist {
    int64_t track_id = 0;
    friend bool operator==(const RemoveFromPlaylist&, const RemoveFromPlaylist&) = default;
};
// Move within the selected playlist: take the entry at `from` out, insert it at `to`.
struct Move {
    size_t from = 0;
    size_t to = 0;
    friend bool operator==(const Move&, const Move&) = default;
};
// Write back the tags the re-tag replaced in the file of tracks[index].
struct RestoreTags {
    size_t index = 0;
    friend bool operator==(const RestoreTags&, const RestoreTags&) = default;
};
}  // namespace act

using TrackAction =
    std::variant<act::None, act::Play, act::AddToPlaylist, act::RemoveFromPlaylist, act::Move, act::RestoreTags>;

// A jump of the rows asked for from the keyboard: a page up or down, or to
// the first or the last rows.
enum class ListScroll { PageUp, PageDown, Top, Bottom };

// The list's own state between frames.
struct TrackListState {
    std::string search;               // the search field's text
    std::optional<size_t> drag_from;  // position in the playlist of the row being dragged
    // Requests for the next layout, taken by it: the keyboard goes to the
    // search field; the rows jump.
    bool focus_search = false;
    std::optional<ListScroll> scroll;
};

// What the list shows this frame, besides the library.
struct TrackListModel {
    View view = View::Library;
    const std::vector<Playlist>& playlists;
    const std::vector<Track>& playlist_tracks;  // the shown playlist's entries
    std::optional<int64_t> selected_playlist;
    std::optional<size_t> current;  // index into the library
    PlayState playing = PlayState::Stopped;
    // The paths whose files a re-tag changed and that can be restored (their
    // rows' menus offer "Restore Previous Tags"); none: no row offers it.
    const std::unordered_map<PathString, size_t>* restorable = nullptr;
};

// Lays out the list in the current ImGui window (the central area) and
// returns the one action of this frame; when several fire, the last wins.
// A changed search text refilters `library` at once. UI thread, inside a frame.
TrackAction show_track_list(const TrackListModel& model, LibraryIndex& library, TrackListState& state,
                            bool& creating_playlist);

// Reserves a strip of `width` (the available width when <= 0) and 26 px and
// paints the column titles "Title", "Artist", "Album" and "Time".
void paint_column_header(bool handle_column, float width = 0.0f);

// What the user did to a row in this frame.
struct RowResponse {
    bool hovered = false;
    bool clicked = false;
    bool double_clicked = false;
    bool drag_started = false;  // true on every frame of a drag that began on this row
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // the row's rectangle on screen
};

// Reserves one 42-px row of the available width and paints `track` in it
// (the drag handle and the handle column only when `reorderable`). `row` is
// the position in the displayed list (for the stripes). A context menu with
// the ID "##ctx" in the current ID scope counts as the row's own.
// A track whose file is not there (`state` other than Present) is drawn
// dimmed, with a mark where the playing dot goes and a tooltip that says why.
RowResponse paint_track_row(const TrackView& track, bool is_current, bool is_playing, size_t row, bool reorderable,
                            FileState state = FileState::Present);

}  // namespace tolvaren
