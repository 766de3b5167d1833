// The "restorer" thread's loop.
#include "retag/restorer.h"

#include <filesystem>
#include <utility>

#include "library/scanner.h"
#include "platform/threads.h"
#include "retag/tag_writer.h"
#include "tags/tags.h"

namespace tolvaren {

void run_restorer(std::vector<HistoryRecord> records, Sender<RestoreEvent> tx) {
    for (HistoryRecord& r : records) {
        // The program is ending: the job ends with it, without Done; the
        // records left stay as they are.
        if (platform::stop_requested()) return;
        const std::filesystem::path path(r.path);
        const std::string name = file_name_text(path).value_or(std::string());
        if (auto restored = restore_tags(path, r.change); !restored) {
            tx.send(restore::Progress{name + " \u2192 " + restored.error()});
            tx.send(restore::Kept{r.id, std::move(r.path), restored.error()});
        } else {
            tx.send(restore::Progress{name + " \u2192 restored"});
            tx.send(restore::Restored{r.id, std::move(r.path), read_track(path)});
        }
    }
    tx.send(restore::Done{});
}

}  // namespace tolvaren
