// The "tagger" thread's loop.
#include "library/tagger.h"

#include "library/tags.h"

namespace tolvaren {

namespace {

constexpr std::string_view ARROW = " \u2192 ";

}  // namespace

void run_tagger(std::vector<PathString> paths, Sender<TagEvent> tx, TaggerEnv env) {
    // A send fails only when the UI dropped its receiver; the job still runs
    // to its end, so every file gets its tags.
    auto progress = [&](const std::string& name, std::string_view outcome) {
        tx.send(tag::Progress{name + std::string(ARROW) + std::string(outcome)});
    };
    for (const PathString& p : paths) {
        const std::filesystem::path path(p);
        const std::string name = file_name_text(path).value_or(std::string());
        const SearchTerms terms = derive_search_terms(path);

        LookupResult result = env.lookup(terms.title, terms.artist);
        if (result && !*result && terms.artist) {
            // The artist in a file name is often wrong or spelled differently.
            env.sleep(PACING_DELAY);
            result = env.lookup(terms.title, std::nullopt);
        }

        if (!result) {
            progress(name, result.error().text);
        } else if (!*result) {
            progress(name, "not found");
        } else {
            const RecordingMatch& match = **result;
            if (auto written = write_tags(path, match); !written) {
                // The library keeps what the file keeps.
                progress(name, written.error());
            } else {
                progress(name, "tagged");
                tx.send(tag::Tagged{p, match.title, match.artist, match.album});
            }
        }
        env.sleep(PACING_DELAY);
    }
    tx.send(tag::Done{});
}

}  // namespace tolvaren
