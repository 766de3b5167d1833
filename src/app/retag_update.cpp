// The re-tag job as the UI thread sees it: starting the "tagger" thread and
// taking in what it reports during the frame update.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>

#include "app/app.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "retag/history.h"

namespace tolvaren {

void App::start_retag() { start_retag(tracks().size(), TagRun::Everything); }

void App::start_retag(size_t count, TagRun run) {
    if (tagging || count == 0) return;
    Channel<TagEvent> channel = make_channel<TagEvent>(wake_);
    tag_rx = std::move(channel.rx);
    tagging = true;
    tag_status = "Starting…";
    undo.run.reset();  // a run number is taken when the job records its first change
    retag_next_ = 0;
    retag_end_ = count;
    TagBatch first = next_retag_paths();
    TagPaths paths(std::move(first), retag_next_ < retag_end_, run, std::min(retag_end_, tracks().size()));
    keep_worker(platform::spawn_worker("tagger", [paths = std::move(paths), tx = std::move(channel.tx),
                                                 env = tagger_env]() mutable {
        run_tagger(std::move(paths), std::move(tx), std::move(env));
    }));
}

TagBatch App::next_retag_paths() {
    // About ten minutes of lookups at the service's pace.
    constexpr size_t kBatch = 500;
    TagBatch batch;
    const size_t end = std::min({retag_end_, retag_next_ + kBatch, tracks().size()});
    for (; retag_next_ < end; ++retag_next_) batch.paths.emplace_back(tracks()[retag_next_].path);
    // Without the marks every file is looked up, as if never re-tagged.
    if (auto marks = file_marks(db, batch.paths)) batch.marks = std::move(*marks);
    return batch;
}

void App::drain_tags() {
    if (!tag_rx) return;
    for (;;) {
        auto msg = tag_rx->try_recv();
        if (msg.is_empty()) return;
        if (msg.is_closed()) {
            // Ended without Done: the last line stays.
            tagging = false;
            tag_rx.reset();
            return;
        }
        const bool done = std::visit(
            [this](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, tag::Progress>) {
                    tag_status = retag_status_line(e);
                } else if constexpr (std::is_same_v<E, tag::Tagged>) {
                    apply_tagged(e);
                    note_history_written(e);
                    if (e.mark) note_mark(e.path, std::move(*e.mark));
                } else if constexpr (std::is_same_v<E, tag::Marked>) {
                    note_mark(e.path, std::move(e.mark));
                } else if constexpr (std::is_same_v<E, tag::Record>) {
                    answer_record(e);
                } else if constexpr (std::is_same_v<E, tag::Unrecorded>) {
                    undo.writes.add(db, {"record " + std::to_string(e.history_id) + ": not written",
                                         [id = e.history_id](LibraryDb& d) { return remove_history(d, id); },
                                         {}});
                } else if constexpr (std::is_same_v<E, tag::MorePaths>) {
                    (void)e.reply.send(next_retag_paths());
                } else {
                    tagging = false;
                    tag_status.clear();
                    tag_rx.reset();
                    return true;
                }
                return false;
            },
            msg.value());
        if (done) return;
    }
}

void App::note_mark(const PathString& path, FileMark mark) {
    undo.writes.add(db, {platform::path_to_bytes(path) + ": values left in the file",
                         [path, mark = std::move(mark)](LibraryDb& d) { return set_file_mark(d, path, mark); },
                         {}});
}

void App::apply_tagged(const tag::Tagged& tagged) {
    const auto index = library.index_of_path(tagged.path);
    if (!index) return;  // not in the library: nothing to store
    Track track = tracks()[*index].to_track();
    track.title = tagged.title;
    // A match without artist or album leaves the track's own, as the file does.
    if (tagged.artist) track.artist = *tagged.artist;
    if (tagged.album) track.album = *tagged.album;
    // Behind the history's changes, and like them tried again while another
    // program holds the lock; the screen shows the new values at once.
    undo.writes.add(db, {platform::path_to_bytes(tagged.path) + ": library values", store_track(track), {}});
    const int64_t id = track.id;
    library.replace(*index, std::move(track));
    // The playlist on screen shows the stored entries: read them again when
    // the track is one of them.
    if (loaded_playlist && std::any_of(playlist_tracks.begin(), playlist_tracks.end(),
                                       [id](const Track& t) { return t.id == id; }))
        load_playlist();
}

}  // namespace tolvaren
