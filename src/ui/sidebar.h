// The sidebar: the mark and name, the Library and Queue views, the playlists
// with their inline name editors, and the library controls at the bottom.
// It changes only the view, the selection, its own editing state, and leaves
// requests for the frame update to carry out in the next frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolvaren {

// The inline name editors of the sidebar (the track list's context menu
// opens the new-playlist one too).
struct PlaylistEditor {
    bool creating_playlist = false;
    std::string new_playlist_name;
    std::optional<int64_t> renaming_playlist;
    std::string rename_text;
};

// What the sidebar asks the next frame to do; each is taken (cleared) before
// it is carried out, so it runs once.
struct SidebarRequests {
    std::optional<std::string> pending_create_playlist;
    std::optional<std::pair<int64_t, std::string>> pending_rename;
    std::optional<int64_t> pending_delete_playlist;
    bool add_folder_requested = false;
    bool retag_requested = false;
};

}  // namespace tolvaren
