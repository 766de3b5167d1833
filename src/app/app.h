// App: the whole state of the running program apart from what worker threads
// hold. Owned and used only by the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio/engine.h"
#include "library/database.h"
#include "library/track.h"
#include "util/channel.h"
#include "util/duration.h"

namespace tolvaren {

enum class View { Library, Queue, Playlist };
enum class PlayState { Stopped, Playing, Paused };
enum class RepeatMode { Off, One, All };

// Paths compare exactly, byte for byte (the same file under two spellings is two entries).
using PathSet = std::unordered_set<PathString>;

class App {
public:
    // Production start-up: starts the audio thread, opens the database in the
    // data directory, loads the library and starts the background jobs. On a
    // fatal error prints "<message>: <description>" to standard error and exits
    // the process with status 1.
    static App create();

    // Builds an App from its parts (tests use a temporary database and an
    // engine whose other ends they hold). Loads tracks and playlists from `db`
    // (an error gives an empty list) and computes `visible`.
    App(LibraryDb db, AudioEngine engine);

    App(App&&) = default;
    App& operator=(App&&) = default;

    // The per-frame hook: drains the workers, carries out requests, lays out
    // the window. Needs a current ImGui context inside NewFrame/Render.
    void update();

    // When the window is closing: tells the audio thread to shut down.
    void on_exit();

    // Recomputes search_lower and visible from search and tracks.
    void refilter();

    // Reads the selected playlist's entries into playlist_tracks.
    void load_playlist();

    // Appends a track (already stored, with its id) to the library list,
    // keeping known_paths and the search copies in step. Does not refilter.
    void append_track(Track track);
    // Replaces tracks[index] in place (same invariants). Does not refilter.
    void replace_track(size_t index, Track track);

    // The library.
    std::vector<Track> tracks;
    std::vector<size_t> visible;
    std::string search;
    std::string search_lower;
    PathSet known_paths;
    std::vector<Playlist> playlists;
    std::vector<Track> playlist_tracks;
    std::optional<int64_t> selected_playlist;
    std::optional<int64_t> loaded_playlist;
    View view = View::Library;

    // Playback as the UI sees it.
    std::optional<size_t> current;
    PlayState playing = PlayState::Stopped;
    Duration position;
    Duration duration;
    float volume = 0.8f;
    bool shuffle = false;
    RepeatMode repeat = RepeatMode::Off;
    bool seeking = false;
    bool now_playing_open = false;
    uint64_t play_serial = 0;  // number of the last Play sent; older events are stale

    // Background jobs.
    bool scanning = false;
    bool tagging = false;
    std::string tag_status;
    AudioEngine engine;
    std::optional<Receiver<Track>> scan_rx;
    std::optional<Receiver<std::optional<std::filesystem::path>>> dialog_rx;
    LibraryDb db;

    // Editing state of the sidebar and the track list.
    bool creating_playlist = false;
    std::string new_playlist_name;
    std::optional<int64_t> renaming_playlist;
    std::string rename_text;
    std::optional<size_t> drag_from;

    // Requests the sidebar leaves for the next frame.
    std::optional<std::string> pending_create_playlist;
    std::optional<std::pair<int64_t, std::string>> pending_rename;
    std::optional<int64_t> pending_delete_playlist;
    bool add_folder_requested = false;
    bool retag_requested = false;

    // True while something on screen moves by itself (a drag, the busy
    // spinner): the frame loop then draws continuously instead of idling.
    bool wants_animation() const;

private:
    // Lower-cased "title\0artist\0album\0" of every track, concatenated in
    // `tracks` order, so a keystroke in the search field lower-cases only the
    // search text and one substring search runs over the whole library.
    // key_start_[i] is where track i's key begins; key_start_[n] is the end.
    void append_search_key(const Track& track);
    std::string search_blob_;
    std::vector<size_t> key_start_{0};
};

}  // namespace tolvaren
