// The restore job: the loop of the "restorer" thread that writes the tags a
// re-tag replaced back into their files, reporting to the UI thread as the
// re-tag does.
#pragma once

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
// The file of record `history_id` holds its earlier tags again; the library
// track with this path takes the values read back (the scan's rules).
struct Restored {
    int64_t history_id = 0;
    PathString path;
    std::optional<Track> values;  // none when the file could not be read back
};
// The file of record `history_id` was left as it is, for `reason`.
struct Kept {
    int64_t history_id = 0;
    PathString path;
    std::string reason;
};
// Every record has been worked through.
struct Done {};
}  // namespace restore

using RestoreEvent = std::variant<restore::Progress, restore::Restored, restore::Kept, restore::Done>;

// The "restorer" thread's body: for each record in order, restore_tags with
// its change, then one Progress line and Restored or Kept. Ends with Done,
// or without it before the next file when the worker is asked to stop;
// returning drops `tx`, which closes the channel. A failed send is ignored
// and the job goes on. Started by the UI thread.
void run_restorer(std::vector<HistoryRecord> records, Sender<RestoreEvent> tx);

}  // namespace tolvaren
