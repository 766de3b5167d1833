// The sidebar: the mark and name, the Library and Queue views, the playlists
// with their inline name editors, and the library controls at the bottom.
// It changes only the view, the selection, its own editing state, and leaves
// requests for the frame update to carry out in the next frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/track.h"
#include "ui/views.h"

namespace tolvaren {

// The inline name editors of the sidebar (the track list's context menu
// opens the new-playlist one too).
struct PlaylistEditor {
    bool creating_playlist = false;
    std::string new_playlist_name;
    std::optional<int64_t> renaming_playlist;
    std::string rename_text;
    // Which editors the last frame showed. An editor takes the keyboard once,
    // in the frame it first shows; only a click made while it was already on
    // screen can end it.
    bool create_shown = false;
    std::optional<int64_t> rename_shown;
    // How far the playlists' area is scrolled (when they outgrow it), in px.
    float scroll = 0.0f;
};

// What the sidebar asks the next frame to do; each is taken (cleared) before
// it is carried out, so it runs once.
struct SidebarRequests {
    std::optional<std::string> pending_create_playlist;
    std::optional<std::pair<int64_t, std::string>> pending_rename;
    std::optional<int64_t> pending_delete_playlist;
    bool add_folder_requested = false;
    bool retag_requested = false;
    // Write back what the last re-tag run that changed files replaced.
    bool restore_run_requested = false;
    // Remove the tracks whose files are missing (the user confirmed it).
    bool remove_missing_requested = false;
};

// What the sidebar shows besides what it changes.
struct SidebarModel {
    const std::vector<Playlist>& playlists;
    size_t track_count = 0;
    bool scanning = false;
    bool tagging = false;
    std::string_view tag_status;
    // How many files the last re-tag run changed that can be restored; a
    // secondary click on "↻ Re-tag Library" offers it when there are any.
    size_t restorable_run_files = 0;
    // Why scanned tracks are not in the library file yet ("Library disk
    // full: 4,157 tracks not stored"), shown with the track count; empty
    // when they are.
    std::string storage_note;
    // Tracks whose files are missing, and those on a folder that is not
    // there (offline): said under the track count; the missing ones can be
    // removed from the same menu.
    size_t missing_count = 0;
    size_t offline_count = 0;
};

// Lays out the sidebar in the current ImGui window (the left panel). It
// changes `view`, `selected_playlist` and the editors' state, and leaves its
// requests in `requests`. UI thread, inside a frame.
void show_sidebar(const SidebarModel& model, View& view, std::optional<int64_t>& selected_playlist,
                  PlaylistEditor& editor, SidebarRequests& requests);

// The re-tag status as the sidebar shows it: "Tagging…" when empty, the text
// itself below 23 bytes, else its first 20 bytes (cut before a character
// that byte 20 falls inside) and "…".
std::string tag_status_line(std::string_view status);

}  // namespace tolvaren
