#include "app/app.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "retag/temp_files.h"
#include "ui/fonts.h"
#include "ui/widgets.h"

namespace tolvaren {

namespace {

LibraryIndex load_library(const LibraryDb& db) {
    auto loaded = db.load_tracks();
    if (!loaded) {
        // The window opens with an empty list; the start-up scan adds what it finds again.
        std::fprintf(stderr, "[library] cannot load the library: %s\n", loaded.error().message.c_str());
        return LibraryIndex();
    }
    return LibraryIndex(std::move(*loaded));
}

}  // namespace

App::App(LibraryDb db_, AudioEngine engine_, Waker wake)
    : library(load_library(db_)), engine(std::move(engine_)), db(std::move(db_)), wake_(std::move(wake)) {
    if (auto lists = db.load_playlists()) playlists = std::move(*lists);
    // Tracks whose files were missing when last looked for show so at once;
    // the start-up rescan looks for them again.
    if (auto missing = db.load_missing()) {
        for (int64_t id : *missing)
            if (auto i = library.index_of_id(id)) library.set_file_state(*i, FileState::Missing);
    }
    // What a library written by an older version lacks, and another program's
    // lock kept out at open, is made in the background once it can be.
    // Until then the stamps, the history and the settings are simply not
    // there: every file is read, a re-tag writes nothing.
    if (const auto& missing = db.missing_additions(); !missing.empty()) {
        std::string names;
        for (const std::string& name : missing) names.append(names.empty() ? "" : ", ").append(name);
        std::fprintf(stderr, "[library] not in the library database yet, added once it can be written: %s\n",
                     names.c_str());
        keep_worker(platform::spawn_worker("schema", [file = db.file()] { (void)LibraryDb::complete_schema(file); }));
    }
    // Every change the re-tag writes is recorded first, so it can be undone.
    load_tag_history();
    tagger_env.keep_history = true;
    // From here on the database is used from the UI thread, which must never
    // wait on another program's lock for longer than a frame allows.
    db.set_busy_timeout(kUiLockWaitMs);
}

void App::keep_worker(platform::Worker worker) {
    std::erase_if(workers_, [](const platform::Worker& w) { return w.finished(); });
    workers_.push_back(std::move(worker));
}

void App::refilter() { library.refilter(list.search); }

void App::load_playlist() {
    if (selected_playlist) {
        auto entries = db.playlist_entries(*selected_playlist);
        playlist_tracks = entries ? std::move(*entries) : std::vector<Track>{};
    }
    loaded_playlist = selected_playlist;
}

void App::on_exit() {
    (void)engine.commands.send(cmd::Shutdown{});
    // A tag write in progress gives up its copy; the workers are stopped and
    // waited for when the App goes.
    temp_files::stop(std::chrono::milliseconds(500));
    cover.release();  // while the renderer is still there
    // The database closes now, before the workers are waited for: none of
    // them uses it, and one blocked for good (a read from a share whose
    // server froze) must not keep it from closing cleanly. The stamps loader
    // holds a statement of the connection, which would keep it open.
    rescan_.reset();
    LibraryDb closing = std::move(db);
}

std::chrono::milliseconds App::next_frame_within() const {
    using std::chrono::milliseconds;
    if (import_.backlog()) return milliseconds(0);
    // Scan results wait for the database (locked by another program). Held
    // back by a full disk or a read-only file, they are tried again only
    // every few seconds: the usual rhythm comes soon enough.
    if (import_.waiting() && !import_.held()) return milliseconds(100);
    if (list.drag_from) return milliseconds(16);
    // The busy spinners need a handful of frames a second to look alive;
    // the jobs' messages wake the loop themselves. A re-tag can run for
    // hours: its spinner ticks at two frames a second, what the window
    // costs meanwhile.
    // A running scan wakes the loop for its results only now and then.
    if (scanning) return milliseconds(100);
    if (tagging || undo.restoring) return kSlowSpinnerStep;
    return milliseconds(250);
}

void App::note_font_texts() {
    // Names and typed texts may be drawn by ImGui's own widgets (menus, text
    // fields); every other text gets its glyphs as it is painted.
    for (const Playlist& p : playlists) note_text(p.name);
    note_text(list.search);
    note_text(editor.new_playlist_name);
    note_text(editor.rename_text);
    note_text(tag_status);
    note_text(undo.status);
}

}  // namespace tolvaren
