// The restore job: the loop of the "restorer" thread that writes the tags a
// re-tag replaced back into their files, reporting to the UI thread as the
// re-tag does.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "library/track.h"
#include "retag/history.h"
#include "util/channel.h"

namespace tolvaren {

// Messages of the restore channel, restorer thread → UI thread.
namespace restore {
// One progress line for the sidebar: "<file name> → restored", "… → changed
// since the re-tag, left alone" or "… → <error text>".
struct Progress {
    std::string text;
};
// The file of record `history_id` is about to get its earlier tags back: the
// restorer waits for the reply, and replaces the file only once the record is
// marked restoring (true). False, or no reply, stops that file's restore.
struct Begin {
    int64_t history_id = 0;
    Sender<bool> reply;
};
// The file of record `history_id` holds its earlier tags again; the library
// track with this path takes the values read back (the scan's rules).
struct Restored {
    int64_t history_id = 0;
    PathString path;
    std::optional<Track> values;  // none when the file could not be read back
    std::optional<FileMark> mark = std::nullopt;  // what the file holds now
};
// The file of record `history_id` was left as it is, for `reason`. When
// its record was marked restoring first (`begun`), it is written again.
struct Kept {
    int64_t history_id = 0;
    PathString path;
    std::string reason;
    bool begun = false;
};
// Every record has been worked through.
struct Done {};
}  // namespace restore

using RestoreEvent =
    std::variant<restore::Progress, restore::Begin, restore::Restored, restore::Kept, restore::Done>;

// What the restore job needs besides its records, replaceable in tests.
struct RestorerEnv {
    // Runs after a record was marked restoring, before the file is replaced
    // (a seam for tests that end the process or lock the database there).
    std::function<void()> after_record;
};

// The "restorer" thread's body: for each record in order, restore_tags with
// its change, which asks through Begin for the record to be marked before
// the file is replaced; then one Progress line and Restored or Kept. Ends
// with Done, or without it before the next file when the worker is asked to
// stop (a stop while waiting for Begin's reply leaves that file as it is);
// returning drops `tx`, which closes the channel. A failed send is ignored
// and the job goes on. Started by the UI thread.
void run_restorer(std::vector<HistoryRecord> records, Sender<RestoreEvent> tx, RestorerEnv env = {});

}  // namespace tolvaren
