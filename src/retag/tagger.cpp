// The "tagger" thread's loop.
#include "retag/tagger.h"
#include "retag/search_terms.h"
#include "retag/tag_writer.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/threads.h"
#include "tags/tags.h"

namespace tolvaren {

namespace {

constexpr std::string_view ARROW = " \u2192 ";

// Asks the UI thread to record `change` and waits for its answer; the file is
// replaced only after a record was made. A receiver that is gone (the reply's
// sender dropped with the unread request) counts as a refusal, and so does a
// stop: the App waits for this thread at its end, when nobody answers.
std::expected<void, std::string> ask_to_record(const Sender<TagEvent>& tx, const PathString& path,
                                               const TagChange& change, std::optional<int64_t>& recorded,
                                               const TaggerEnv& env) {
    static const std::string kNotSaved = "history not saved";
    Channel<RecordReply> reply = make_channel<RecordReply>();
    if (!tx.send(tag::Record{path, change, std::move(reply.tx)})) return std::unexpected(kNotSaved);
    auto answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    while (answer.is_empty() && !platform::stop_requested())
        answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    if (!answer.has_value()) return std::unexpected(kNotSaved);
    if (!answer.value().id) return std::unexpected(answer.value().refusal.empty() ? kNotSaved : answer.value().refusal);
    recorded = answer.value().id;
    if (env.after_record) env.after_record();
    return {};
}

// The next batch of paths from the UI thread: empty when it has none left,
// when the receiver is gone or on a stop.
TagBatch ask_for_paths(const Sender<TagEvent>& tx) {
    Channel<TagBatch> reply = make_channel<TagBatch>();
    if (!tx.send(tag::MorePaths{std::move(reply.tx)})) return {};
    auto answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    while (answer.is_empty() && !platform::stop_requested())
        answer = reply.rx.recv_timeout(std::chrono::milliseconds(50));
    if (!answer.has_value()) return {};
    return std::move(answer.value());
}

// What a file with a mark holds now compared with it.
enum class Kept { Same, Changed, Unknown };

struct Check {
    Kept kept = Kept::Unknown;
    std::optional<FileMark> new_mark = std::nullopt;  // the same values under a new stamp
};

// A file that still has the mark's stamp holds the mark's values without a
// look inside; otherwise its tag is read and compared. A file that cannot be
// read is Unknown: the lookup and the write go on as for any file, and
// report what is wrong with it.
Check check_mark(const std::filesystem::path& path, const FileMark& mark) {
    auto stamp = platform::file_stamp(path);
    if (!stamp) return {};
    if (mark.stamp && *mark.stamp == *stamp) return {Kept::Same};
    auto file = TagFile::open(path);
    if (!file) return {};
    if (!(file->fields() == mark.fields)) return {Kept::Changed};
    return {Kept::Same, FileMark{mark.fields, *stamp}};
}

}  // namespace

std::string busy_wait_line(std::chrono::milliseconds wait) {
    using namespace std::chrono;
    const auto secs = duration_cast<seconds>(wait + milliseconds(999)).count();
    const std::string amount = secs < 60 ? std::to_string(secs) + " s" : std::to_string((secs + 59) / 60) + " min";
    return "busy, waiting " + amount;
}

std::string retag_status_line(const tag::Progress& progress) {
    if (progress.number == 0) return progress.text;
    return "Re-tagging " + std::to_string(progress.number) + " / " +
           std::to_string(std::max(progress.total, progress.number)) + " \u00b7 " + progress.text;
}

void run_tagger(TagPaths paths, Sender<TagEvent> tx, TaggerEnv env) {
    using std::chrono::milliseconds;
    // The file being worked on, counted from 1 over every batch.
    size_t number = 0;
    // A send fails only when the UI dropped its receiver; the job still runs
    // to its end, so every file gets its tags.
    auto progress = [&](const std::string& name, std::string_view outcome) {
        tx.send(tag::Progress{name + std::string(ARROW) + std::string(outcome), number, paths.total});
    };

    // The wait between two requests now: PACING_DELAY while the service
    // answers, longer while it says it is busy.
    milliseconds gap = PACING_DELAY;
    // What to wait before the next request, and whether a busy service is the
    // reason (then the wait is announced).
    struct Wait {
        milliseconds length;
        bool busy = false;
    };
    auto wait = [&](const Wait& w) {
        if (w.busy) tx.send(tag::Progress{busy_wait_line(w.length), number, paths.total});
        env.sleep(w.length);
    };
    auto wait_after = [&](const LookupResult& r) -> Wait {
        if (r) {
            gap = PACING_DELAY;
            return {gap};
        }
        if (r.error().status != 429 && r.error().status != 503) return {gap};
        gap = std::min(gap * 2, MAX_PACING_DELAY);
        milliseconds length = gap;
        if (r.error().retry_after)
            length = std::max<milliseconds>(length, std::min(*r.error().retry_after, MAX_RETRY_AFTER));
        return {length, true};
    };
    // One lookup, made again after the wait while the service is busy.
    auto look_up = [&](const SearchTerms& terms, const std::optional<std::string>& artist) {
        for (int retry = 0;; ++retry) {
            LookupResult result = env.lookup(terms.title, artist);
            const Wait next = wait_after(result);
            if (!next.busy || retry == BUSY_RETRIES) return std::pair(std::move(result), next);
            wait(next);
        }
    };

    TagBatch batch = std::move(paths.first);
    for (size_t at = 0;; ++at) {
        if (at == batch.paths.size()) {
            if (!paths.more) break;
            batch = ask_for_paths(tx);
            at = 0;
            if (platform::stop_requested()) return;
            if (batch.paths.empty()) break;
        }
        // The program is ending: the job ends with it, without Done.
        if (platform::stop_requested()) return;
        ++number;
        const PathString& p = batch.paths[at];
        const std::filesystem::path path(p);
        const std::string name = file_name_text(path).value_or(std::string());
        if (at < batch.marks.size() && batch.marks[at]) {
            Check check = check_mark(path, *batch.marks[at]);
            if (check.kept == Kept::Changed) {
                // Changed by hand or by another program since we wrote it:
                // their values win, now and at every later run.
                progress(name, CHANGED_SINCE);
                continue;
            }
            if (check.new_mark) tx.send(tag::Marked{p, std::move(*check.new_mark)});
            // Nothing new since the last run: the answer is in the file.
            if (check.kept == Kept::Same && paths.run == TagRun::Start) continue;
        }
        const SearchTerms terms = derive_search_terms(path);
        if (!worth_looking_up(terms)) {
            // Nothing to search for: a search for "" or "-" finds some
            // recording, which would replace the file's tags with a stranger's.
            progress(name, "not found");
            continue;
        }

        auto [result, next] = look_up(terms, terms.artist);
        if (result && !*result && terms.artist) {
            // The artist in a file name is often wrong or spelled differently.
            wait(next);
            std::tie(result, next) = look_up(terms, std::nullopt);
        }

        if (!result) {
            progress(name, result.error().text);
        } else if (!*result) {
            progress(name, "not found");
        } else {
            const RecordingMatch& match = **result;
            std::optional<int64_t> recorded;
            BeforeReplace record;
            if (env.keep_history)
                record = [&](const TagChange& change) { return ask_to_record(tx, p, change, recorded, env); };
            if (auto written = write_tags(path, match, record); !written) {
                // The library keeps what the file keeps.
                if (recorded) tx.send(tag::Unrecorded{*recorded});
                progress(name, written.error());
            } else {
                progress(name, "tagged");
                tx.send(tag::Tagged{p, match.title, match.artist, match.album, recorded, std::move(*written)});
            }
        }
        wait(next);
    }
    tx.send(tag::Done{});
}

}  // namespace tolvaren
