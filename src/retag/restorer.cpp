// The "restorer" thread's loop.
#include "retag/restorer.h"

#include <chrono>
#include <filesystem>
#include <utility>

#include "library/scanner.h"
#include "platform/threads.h"
#include "retag/tag_writer.h"
#include "tags/tags.h"

namespace tolvaren {

namespace {

// Asks the UI thread to mark record `id` restoring and waits for its answer:
// the file is replaced only once the record says so, so that a crash right
// after the replacement is settled at the next start instead of leaving a
// record that still reads "written". A receiver that is gone, or a stop (the
// App waits for this thread at its end, when nobody answers), counts as no.
bool ask_to_begin(const Sender<RestoreEvent>& tx, int64_t id) {
    Channel<bool> reply = make_channel<bool>();
    if (!tx.send(restore::Begin{id, std::move(reply.tx)})) return false;
    auto answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    while (answer.is_empty() && !platform::stop_requested())
        answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    return answer.has_value() && answer.value();
}

}  // namespace

void run_restorer(std::vector<HistoryRecord> records, Sender<RestoreEvent> tx, RestorerEnv env) {
    for (HistoryRecord& r : records) {
        // The program is ending: the job ends with it, without Done; the
        // records left stay as they are.
        if (platform::stop_requested()) return;
        const std::filesystem::path path(r.path);
        const std::string name = file_name_text(path).value_or(std::string());
        bool begun = false;
        const BeforeReplace mark = [&](const TagChange&) -> std::expected<void, std::string> {
            if (!ask_to_begin(tx, r.id)) return std::unexpected(std::string("history not saved"));
            begun = true;
            if (env.after_record) env.after_record();
            return {};
        };
        if (auto restored = restore_tags(path, r.change, mark); !restored) {
            tx.send(restore::Progress{name + " \u2192 " + restored.error()});
            tx.send(restore::Kept{r.id, std::move(r.path), restored.error(), begun});
        } else {
            tx.send(restore::Progress{name + " \u2192 restored"});
            tx.send(restore::Restored{r.id, std::move(r.path), read_track(path), std::move(*restored)});
        }
    }
    tx.send(restore::Done{});
}

}  // namespace tolvaren
