// The re-tag history as the UI thread keeps it: recording each change before
// the tagger writes it, and the restore job that writes earlier tags back.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/app.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "retag/history.h"
#include "retag/restorer.h"

namespace tolvaren {

namespace {

int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string path_text(const PathString& path) { return platform::path_to_bytes(path); }

}  // namespace

std::function<DbResult<void>(LibraryDb&)> store_track(Track track) {
    return [track = std::move(track)](LibraryDb& d) -> DbResult<void> {
        if (auto id = d.upsert_track(track); !id) return std::unexpected(id.error());
        return {};
    };
}

std::string restore_summary_line(size_t restored, size_t left_alone) {
    std::string line = "Restored " + std::to_string(restored) + (restored == 1 ? " file" : " files");
    if (left_alone > 0) line += " \u00b7 " + std::to_string(left_alone) + " changed since, left alone";
    return line;
}

HistoryWrites& HistoryWrites::operator=(HistoryWrites&& other) noexcept {
    if (this != &other) {
        report_unsaved();
        waiting_ = std::exchange(other.waiting_, {});
    }
    return *this;
}

HistoryWrites::~HistoryWrites() { report_unsaved(); }

void HistoryWrites::report_unsaved() noexcept {
    // The database stayed locked until the end. A restore's or a re-tag's
    // record still reads "restoring" or "pending" there, and the next start
    // settles it by what the file holds; the user is told all the same.
    for (const Write& w : waiting_) std::fprintf(stderr, "[history] not recorded: %s\n", w.what.c_str());
    waiting_.clear();
}

void HistoryWrites::add(LibraryDb& db, Write write) {
    waiting_.push_back(std::move(write));
    retry(db);
}

void HistoryWrites::retry(LibraryDb& db) {
    while (!waiting_.empty()) {
        Write& w = waiting_.front();
        auto done = w.write(db);
        // Another program holds the lock: the next frame tries again, and
        // what came after waits behind it, so the changes keep their order.
        if (!done && is_busy(done.error())) return;
        if (!done) {
            std::fprintf(stderr, "[history] not recorded: %s: %s\n", w.what.c_str(), done.error().message.c_str());
            if (w.give_up) w.give_up();
        }
        waiting_.pop_front();
    }
}

void App::load_tag_history() {
    undo.restorable.clear();
    undo.last_run.reset();
    undo.last_run_files = 0;
    auto written = history_records(db, HistoryState::Written);
    if (!written) return;  // nothing offered; the next change reads it again
    for (const HistoryRecord& r : *written) {
        ++undo.restorable[r.path];
        if (!undo.last_run || r.run > *undo.last_run) {
            undo.last_run = r.run;
            undo.last_run_files = 0;
        }
        if (r.run == *undo.last_run) ++undo.last_run_files;
    }
}

void App::answer_record(tag::Record& record) {
    auto refuse = [&](std::string why) { record.reply.send(RecordReply{std::nullopt, std::move(why)}); };
    // A match the user undid on this file is not written again.
    auto undone = was_restored_from(db, record.path, record.change.after);
    if (!undone) return refuse("history not saved");
    if (*undone) return refuse("kept as restored");
    if (!undo.run) {
        auto run = next_history_run(db);
        if (!run) return refuse("history not saved");
        undo.run = *run;
    }
    // The tagger waits for the answer, however long another program holds
    // the database: the file is replaced only once its record is in.
    undo.writes.add(db, {path_text(record.path) + ": re-tag",
                         [run = *undo.run, path = record.path, change = record.change,
                          reply = record.reply](LibraryDb& d) -> DbResult<void> {
                             auto id = add_history(d, run, path, change, now_seconds());
                             if (!id) return std::unexpected(id.error());
                             reply.send(RecordReply{*id, {}});
                             return {};
                         },
                         [reply = record.reply] { reply.send(RecordReply{std::nullopt, "history not saved"}); }});
}

void App::note_history_written(const tag::Tagged& tagged) {
    if (!tagged.history_id) return;
    undo.writes.add(db, {path_text(tagged.path) + ": written",
                         [id = *tagged.history_id](LibraryDb& d) {
                             return set_history_state(d, id, HistoryState::Written);
                         },
                         {}});
    // The first change of a run may have dropped the oldest run: read again.
    if (undo.last_run != undo.run) return load_tag_history();
    ++undo.restorable[tagged.path];
    ++undo.last_run_files;
}

void App::restore_track(size_t index) {
    if (undo.restoring || index >= tracks().size()) return;
    auto written = history_records(db, HistoryState::Written);
    if (!written) return;
    const PathView path = tracks()[index].path;
    // The latest change first: restoring again steps further back.
    auto it = std::find_if(written->rbegin(), written->rend(), [&](const HistoryRecord& r) { return r.path == path; });
    if (it == written->rend()) return;
    start_restore({std::move(*it)});
}

void App::restore_last_run() {
    if (undo.restoring) return;
    auto written = history_records(db, HistoryState::Written);
    if (!written || written->empty()) return;
    int64_t last = 0;
    for (const HistoryRecord& r : *written) last = std::max(last, r.run);
    std::erase_if(*written, [last](const HistoryRecord& r) { return r.run != last; });
    start_restore(std::move(*written));
}

void App::start_restore(std::vector<HistoryRecord> records) {
    if (undo.restoring || records.empty()) return;
    Channel<RestoreEvent> channel = make_channel<RestoreEvent>(wake_);
    undo.rx = std::move(channel.rx);
    undo.restoring = true;
    undo.status = "Restoring…";
    undo.restored_files = 0;
    undo.left_alone = 0;
    undo.summary_until.reset();
    keep_worker(platform::spawn_worker("restorer", [records = std::move(records), tx = std::move(channel.tx),
                                                   env = undo.restorer_env]() mutable {
        run_restorer(std::move(records), std::move(tx), std::move(env));
    }));
}

void App::drain_restore() {
    // Every frame, restore or not: history changes another program's lock
    // held back are tried again.
    undo.writes.retry(db);
    if (!undo.rx) return;
    auto finish = [this] {
        undo.restoring = false;
        undo.rx.reset();
        load_tag_history();
    };
    for (;;) {
        auto msg = undo.rx->try_recv();
        if (msg.is_empty()) return;
        if (msg.is_closed()) return finish();  // ended without Done: the last line stays
        bool done = false;
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, restore::Progress>) {
                    undo.status = std::move(e.text);
                } else if constexpr (std::is_same_v<E, restore::Begin>) {
                    undo.writes.add(db, {"record " + std::to_string(e.history_id) + ": restoring",
                                         [id = e.history_id, reply = e.reply](LibraryDb& d) -> DbResult<void> {
                                             if (auto r = set_history_state(d, id, HistoryState::Restoring); !r)
                                                 return r;
                                             reply.send(true);
                                             return {};
                                         },
                                         [reply = e.reply] { reply.send(false); }});
                } else if constexpr (std::is_same_v<E, restore::Restored>) {
                    undo.writes.add(db, {path_text(e.path) + ": restored",
                                         [id = e.history_id](LibraryDb& d) {
                                             return set_history_state(d, id, HistoryState::Restored);
                                         },
                                         {}});
                    ++undo.restored_files;
                    if (auto it = undo.restorable.find(e.path); it != undo.restorable.end() && --it->second == 0)
                        undo.restorable.erase(it);
                    if (e.mark) note_mark(e.path, std::move(*e.mark));
                    const auto index = library.index_of_path(e.path);
                    if (!index || !e.values) return;
                    Track track = tracks()[*index].to_track();
                    track.title = e.values->title;
                    track.artist = e.values->artist;
                    track.album = e.values->album;
                    undo.writes.add(db, {path_text(e.path) + ": library values", store_track(track), {}});
                    const int64_t id = track.id;
                    library.replace(*index, std::move(track));
                    if (loaded_playlist && std::any_of(playlist_tracks.begin(), playlist_tracks.end(),
                                                       [id](const Track& t) { return t.id == id; }))
                        load_playlist();
                } else if constexpr (std::is_same_v<E, restore::Kept>) {
                    const std::string path = path_text(e.path);
                    std::fprintf(stderr, "[restore] %s: %s\n", path.c_str(), e.reason.c_str());
                    if (e.reason == CHANGED_SINCE) ++undo.left_alone;
                    // Marked restoring, then not replaced: the match is still in the file.
                    if (e.begun)
                        undo.writes.add(db, {path + ": restore undone",
                                             [id = e.history_id](LibraryDb& d) {
                                                 return set_history_state(d, id, HistoryState::Written);
                                             },
                                             {}});
                } else {
                    done = true;
                }
            },
            msg.value());
        if (done) {
            // The summary stays a few seconds where the job's lines were.
            undo.status = restore_summary_line(undo.restored_files, undo.left_alone);
            undo.summary_until = std::chrono::steady_clock::now() + RESTORE_SUMMARY_TIME;
            return finish();
        }
    }
}

}  // namespace tolvaren
