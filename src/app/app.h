// App: the whole state of the running program apart from what worker threads
// hold. Owned and used only by the UI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "audio/engine.h"
#include "audio/play_order.h"
#include "library/database.h"
#include "library/scanner.h"
#include "library/track.h"
#include "util/channel.h"
#include "util/duration.h"
#include "ui/tracklist.h"
#include "platform/platform.h"

namespace tolvaren {

enum class View { Library, Queue, Playlist };
enum class PlayState { Stopped, Playing, Paused };
// RepeatMode comes from audio/play_order.h.

// Paths compare exactly, byte for byte (the same file under two spellings is two entries).
using PathSet = std::unordered_set<PathString>;

class App {
public:
    // Production start-up: starts the audio thread, opens the database in the
    // data directory, loads the library and starts the background jobs. A
    // fatal error comes back as its line, "<message>: <description>". Touches
    // no ImGui state, so it may run beside the window's creation; the App is
    // used by one thread at a time.
    static std::expected<App, std::string> create();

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
    // Returns true once the audio thread has closed its output (waits at most
    // a second), so the caller may shut the audio library down.
    bool on_exit();

    // Playback (UI thread). Starts tracks[index] (ignored when out of range):
    // sends a newly numbered Play, sets current, playing and a zero position.
    void play_track(size_t index);
    // The track after current in the play order, or before it (restarting the
    // current one after more than three whole seconds); none when there is none.
    std::optional<size_t> next_index() const;
    std::optional<size_t> previous_index() const;
    // The current track has ended: replays it (repeat One), starts the next
    // one, or stops when the play order has run out.
    void on_track_finished();
    // Frame update, engine events: drains the event channel; events of an
    // earlier Play than the last one sent are dropped.
    void drain_engine_events();

    // Recomputes search_lower and visible from search and tracks.
    void refilter();

    // Reads the selected playlist's entries into playlist_tracks.
    void load_playlist();

    // Starts the "scanner" thread over `folders` (in order) with a new scan
    // channel; an earlier scan's receiver is dropped. Sets scanning. A thread
    // that cannot be started is fatal ("failed to spawn scanner thread: …").
    void start_scan(std::vector<std::filesystem::path> folders);
    // Starts the "folder-dialog" thread running folder_picker with a new
    // folder channel; an earlier dialog's result will be ignored. A thread
    // that cannot be started is fatal ("failed to spawn dialog thread: …").
    void start_folder_dialog();
    // Frame update, scan results: stores the new tracks of this frame in one
    // transaction, appends them, refilters once; a closed channel ends the scan.
    void drain_scan();
    // Frame update, folder picker: takes its one result; a chosen folder is
    // registered and scanned.
    void poll_folder_dialog();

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
    // The folder picker start_folder_dialog runs (tests put in their own).
    FolderPicker folder_picker = platform::pick_folder;
    LibraryDb db;

    // Editing state of the sidebar and the track list.
    bool creating_playlist = false;
    std::string new_playlist_name;
    std::optional<int64_t> renaming_playlist;
    std::string rename_text;
    std::optional<size_t> drag_from;
    // What the track list returned in this frame's layout; step 13 applies it.
    TrackAction track_action;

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
