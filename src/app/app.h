// App: the whole state of the running program apart from what worker threads
// hold, and the per-frame update that drains the workers, carries out the
// widgets' requests and lays out the window. Owned and used only by the UI
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/cover_slot.h"
#include "app/scan_import.h"
#include "app/tag_undo.h"
#include "audio/engine.h"
#include "library/database.h"
#include "library/library_index.h"
#include "library/scanner.h"
#include "library/track.h"
#include "platform/folder_picker.h"
#include "platform/media_controls.h"
#include "platform/threads.h"
#include "retag/tagger.h"
#include "transport/play_order.h"
#include "ui/frame_loop.h"
#include "ui/renderer.h"
#include "ui/shortcuts.h"
#include "ui/sidebar.h"
#include "ui/tracklist.h"
#include "ui/views.h"
#include "util/channel.h"
#include "util/duration.h"

namespace tolvaren {

class App {
public:
    // A function any thread may call to have the next frame drawn at once;
    // workers' channels carry it.
    using Waker = std::function<void()>;

    // How far the main window has come, for a start-up running beside it.
    enum class WindowStart { Pending, Ready, Failed };

    // Production start-up: starts the audio thread, opens the database in the
    // data directory, loads the library and starts the background jobs, the
    // re-tag looking up at `lookup_base`. A fatal error comes back as its
    // line, "<message>: <description>". Touches no ImGui state, so it runs
    // beside the window's creation; the App is used by one thread at a time.
    // While `window` is Pending it stores what the start-up scan finds, as the
    // frames would; the re-tag, which writes into files, starts only once the
    // window is Ready (not at all when it Failed).
    static std::expected<App, std::string> create(Waker wake = {}, const std::atomic<WindowStart>* window = nullptr,
                                                  std::string lookup_base = std::string(MUSICBRAINZ_BASE));

    // Builds an App from its parts (tests use a temporary database and an
    // engine whose other ends they hold). Loads tracks and playlists from `db`
    // (an error gives an empty list).
    App(LibraryDb db, AudioEngine engine, Waker wake = {});

    App(App&&) = default;
    App& operator=(App&&) = default;

    // The per-frame hook: drains the workers, carries out requests, lays out
    // the window. Needs a current ImGui context inside NewFrame/Render.
    void update();

    // How soon the next frame is wanted when nothing arrives: at once while
    // scan results wait for a frame, often while something on screen moves
    // by itself, otherwise within the frame loop's 250-ms rhythm.
    std::chrono::milliseconds next_frame_within() const;

    // When the window is closing: tells the audio thread to shut down and
    // closes the database (the App is only destroyed after).
    void on_exit();

    // Playback (UI thread); see audio/play_order.h.
    void play_track(size_t index);
    std::optional<size_t> next_index() const;
    std::optional<size_t> previous_index() const;
    void on_track_finished();
    // Frame update, engine events: drains the event channel; events of an
    // earlier Play than the last one sent are dropped.
    void drain_engine_events();

    // Recomputes the library's search copy and `visible` from the search text.
    void refilter();

    // Reads the selected playlist's entries into playlist_tracks.
    void load_playlist();

    // Frame update, step 6: the sidebar's playlist requests of the previous
    // frame, each taken and carried out once: create, rename, delete.
    void apply_playlist_requests();
    // Frame update, step 13: carries out the track list's action (playlist
    // actions are followed by a reload of the shown playlist).
    void apply_track_action(const TrackAction& action);

    // Starts the "scanner" thread over `folders` (in order) with a new scan
    // channel; an earlier scan's receiver is dropped. Sets scanning. Files
    // whose stamps are in `known` are skipped. A thread that cannot be
    // started is fatal ("failed to spawn scanner thread: …").
    void start_scan(std::vector<std::filesystem::path> folders, KnownStamps known = {});
    // Starts the "watcher" thread over `folders`; a folder picked later joins
    // it. What it reads is stored like scan results, without "Scanning…". A
    // thread that cannot be started is fatal ("failed to spawn watcher
    // thread: …"); the App's end stops it and waits for it.
    void start_watch(std::vector<std::filesystem::path> folders);
    // start_scan and start_watch in one thread and one walk: the scanner
    // watches each folder it walks and goes on as the watcher (start-up).
    void start_scan_and_watch(std::vector<std::filesystem::path> folders, KnownStamps known);
    // The start-up rescan: start_scan_and_watch with the stamps of the
    // library's files. From `stamps_at_once` tracks on, the stamps are
    // loaded between frames (scan results' time), and the scan starts
    // once they are in; "Scanning…" shows meanwhile, and what start_scan is
    // given meanwhile joins it.
    static constexpr size_t kStampsAtOnce = 50'000;
    void start_rescan(std::vector<std::filesystem::path> folders, size_t stamps_at_once = kStampsAtOnce);
    // Starts the "folder-dialog" thread running folder_picker with a new
    // folder channel; an earlier dialog's result will be ignored. A thread
    // that cannot be started is fatal ("failed to spawn dialog thread: …").
    void start_folder_dialog();
    // Frame update, scan results: stores the new tracks of this frame in one
    // transaction and appends them; a closed channel ends the scan.
    void drain_scan() { (void)take_scan_results(false); }
    // Between frames (the frame loop's between_frames): takes the scan
    // results that arrived and stores them in batches. Returns whether there
    // were any.
    bool work_between_frames() { return take_scan_results(true); }
    // Looks on the "checker" thread for the files of the tracks `ids` (which
    // a rescan did not come across, or that went away) and marks each as it
    // is: Missing, Offline when its registered folder is not there either,
    // or Present again.
    void check_files(const std::vector<int64_t>& ids);
    // Frame update: takes in what the checker found.
    void drain_checks();

    // Removes the tracks whose files are missing (not those offline) from
    // the database, with their playlist entries, and from the lists.
    // Nothing when the database refuses (the tracks stay, marked).
    void remove_missing_tracks();

    // Frame update, folder picker: takes its one result; a chosen folder is
    // registered and scanned.
    void poll_folder_dialog();
    // Frame update, after the folder picker: carries out dropped_paths and
    // empties it. A dropped folder is registered and scanned as a picked one
    // is; dropped audio files are read and stored like scanned ones (their
    // folder is not registered); anything else is ignored. All of one frame's
    // drops go to one scan.
    void apply_drops();

    // How long the UI thread waits for another program's lock on the
    // database before a statement gives up (the work is tried again or
    // dropped, as each caller says): well within a frame.
    static constexpr int kUiLockWaitMs = 4;

    // Starts a re-tag of the whole library (the tracks there are now, in
    // library order) on the "tagger" thread with a new re-tag channel; nothing
    // while one runs or when the library is empty. Sets tagging and the
    // status "Starting…".
    void start_retag();
    // The same over the library's first `count` tracks: the library as it
    // was loaded, when tracks read since follow it. The job is handed their
    // paths in batches as it goes; a track renamed meanwhile is looked up
    // under its new path. The start-up run (TagRun::Start) does not look up
    // files that still hold what the re-tag left in them.
    void start_retag(size_t count, TagRun run = TagRun::Start);

    // Frame update, step 5: takes in every waiting re-tag message: progress
    // lines, new values for a track (stored at once), and the end of the job.
    void drain_tags();

    // The re-tag history (app/restore_update.cpp). Reads what can be
    // restored from the database into `undo`.
    void load_tag_history();
    // Frame update, re-tag messages: records a change before the tagger
    // writes it, and answers; refuses a change the user undid before.
    void answer_record(tag::Record& record);
    // Starts the "restorer" thread over the latest record of tracks[index]'s
    // file, or over every file the last run changed. Nothing while a restore
    // runs or when there is nothing to restore.
    void restore_track(size_t index);
    void restore_last_run();
    // Frame update: takes in the restore job's messages.
    void drain_restore();

    // Frame update, after the layout: carries out transport_requests in order
    // and empties it.
    void apply_transport_requests();
    void prepare_next_track();

    // Frame update, after the engine events: carries out what the desktop's
    // media controls asked for, each as the transport bar's button for it
    // would (Stop pauses and rewinds; Raise and Quit become window requests).
    // A closed channel drops the controls.
    void drain_media_commands();
    // End of the frame update: sends the media controls the state they show
    // when it changed, or when the position jumped (then marked seeked).
    void publish_media_state();
    // What the media controls show now.
    platform::MediaState media_state() const;

    // Frame update, before the layout: carries out the keyboard's requests;
    // the transport's join transport_requests, the track list's are left in
    // its state.
    void apply_key_requests(const KeyRequests& keys);

    // Notes the texts the font atlas must cover for ImGui's own widgets: the
    // texts typed or shown by name. Called by every update and once before
    // the atlas is first built.
    void note_font_texts();

    // Read-only views in the names the screens use.
    const TrackStore& tracks() const noexcept { return library.tracks(); }
    const std::vector<size_t>& visible() const noexcept { return library.visible(); }

    // The library: tracks, their paths and search keys, and what matches the search.
    LibraryIndex library;
    std::vector<Playlist> playlists;
    std::vector<Track> playlist_tracks;
    std::optional<int64_t> selected_playlist;
    std::optional<int64_t> loaded_playlist;
    View view = View::Library;

    // Playback as the UI sees it.
    Transport transport;
    // What the transport bar, the keyboard and the media controls asked of
    // the transport in this frame, in order; carried out after the layout by
    // apply_transport_requests, the one place they reach the engine.
    std::vector<TransportRequest> transport_requests;
    bool now_playing_open = false;
    // The current track's cover (frame update, steps 7 and 8).
    CoverSlot cover;

    // Background jobs.
    bool scanning = false;
    bool tagging = false;
    std::string tag_status;
    AudioEngine engine;
    std::optional<Receiver<ScanEvent>> scan_rx;
    // The watcher's results, and where folders to watch go (none until
    // start_watch).
    std::optional<Receiver<ScanEvent>> watch_rx;
    std::optional<Sender<std::filesystem::path>> folders_to_watch;
    std::optional<Receiver<std::optional<std::filesystem::path>>> dialog_rx;
    std::optional<Receiver<TagEvent>> tag_rx;
    // What the file checker found: a track id and the state of its file.
    std::optional<Receiver<std::pair<int64_t, FileState>>> check_rx;
    // The re-tag history and the restore job.
    TagUndo undo;
    // What the re-tag job talks to (tests put in a local service and a clock).
    TaggerEnv tagger_env;
    // The folder picker start_folder_dialog runs (tests put in their own).
    FolderPicker folder_picker = platform::pick_folder;
    LibraryDb db;

    // Each panel's own state, and the requests the sidebar leaves.
    TrackListState list;
    PlaylistEditor editor;
    SidebarRequests requests;
    // What the track list returned in this frame's layout; step 13 applies it.
    TrackAction track_action;

    // The desktop's media controls (none without a session bus).
    std::optional<platform::MediaControls> media;
    // What the window should do after this frame (the media controls' Raise
    // and Quit); the frame loop takes them.
    WindowRequests window_requests;
    // Files and folders dropped onto the window since the last frame.
    std::vector<std::filesystem::path> dropped_paths;

private:
    // The next batch of the re-tag's paths: tracks [retag_next_, retag_end_).
    TagBatch next_retag_paths();
    size_t retag_next_ = 0;
    size_t retag_end_ = 0;
    void apply_tagged(const tag::Tagged& tagged);
    void start_restore(std::vector<HistoryRecord> records);
    void note_history_written(const tag::Tagged& tagged);
    void note_mark(const PathString& path, FileMark mark);

    // Keeps a started worker (scanner, tagger, restorer) until it has finished; those
    // that have are let go here. The App's end stops and waits for the rest.
    void keep_worker(platform::Worker worker);

    // drain_scan and work_between_frames: with `batching`, what arrived is
    // stored only once it makes a batch. Whether anything arrived or was stored.
    bool take_scan_results(bool batching);
    Waker wake_;
    // The workers started and not yet seen finished.
    std::vector<platform::Worker> workers_;
    // Scan and watch results on their way into the library.
    ScanImport import_;
    // A start-up rescan whose stamps are being loaded (after db: it holds
    // one of its statements).
    struct PendingRescan {
        std::vector<std::filesystem::path> folders;
        KnownStampsLoader stamps;
    };
    std::optional<PendingRescan> rescan_;
    // The state the media controls were last sent.
    std::optional<platform::MediaState> media_sent_;
};

}  // namespace tolvaren
