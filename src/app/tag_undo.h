// What the UI thread knows of the re-tag history (retag/history.h) and the
// restore job it may be running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "library/track.h"
#include "retag/restorer.h"
#include "util/channel.h"

namespace tolvaren {

struct TagUndo {
    // Paths with written records, and how many each has: their rows offer
    // "Restore Previous Tags".
    std::unordered_map<PathString, size_t> restorable;
    // The last run with written records, and how many files it changed.
    std::optional<int64_t> last_run;
    size_t last_run_files = 0;
    // The run number of the re-tag job under way, once it recorded a change.
    std::optional<int64_t> run;

    // The restore job: running, its last progress line, its messages.
    bool restoring = false;
    std::string status;
    std::optional<Receiver<RestoreEvent>> rx;
};

}  // namespace tolvaren
