/*
 * Keeps a set of live temporary copies in memory and a journal of them on disk, so that copies
 * left by a run that ended early can be found again. One process-wide registry holds both, along
 * with the stop flag, and its mutex covers whole operations, disk work included. use_journal comes
 * first: it reads the old journal, removes leftovers and then starts the journal afresh. After
 * that each copy passes through create and release, until stop refuses new ones and removes what
 * is left.
 */
#include "retag/temp_files.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <system_error>
#include <vector>

#include "platform/file_replace.h"
#include "platform/path_text.h"
#include "platform/file_io.h"

namespace tolvaren::temp_files {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = ".tolvaren-";
constexpr std::string_view kSuffix = ".tmp";
constexpr size_t kRandomChars = 6;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Journal records: '+' (made) or '-' (gone), the path's bytes, a NUL (no
// path holds one).
std::string record(char kind, const fs::path& path) {
    std::string r(1, kind);
    r += platform::path_to_bytes(path.native());
    r += '\0';
    return r;
}

struct Registry {
    std::mutex mutex;
    std::condition_variable changed;
    // Paths create has made and release has not yet dropped; stop waits for this set to become
    // empty.
    std::set<fs::path> live;
    bool stopped = false;
    // Null until use_journal has opened it; note then succeeds without writing, so copies can
    // still be made.
    std::FILE* journal = nullptr;
    std::mt19937_64 rng{std::random_device{}()};

    // Appends to the journal and, for a new copy, waits until it is on disk.
    std::expected<void, std::string> note(char kind, const fs::path& path) {
        if (journal == nullptr) return {};
        const std::string r = record(kind, path);
        if (std::fwrite(r.data(), 1, r.size(), journal) != r.size() || std::fflush(journal) != 0)
            return std::unexpected(std::system_category().message(errno));
        // Only '+' waits for the disk: a lost '-' merely makes the next start look for a path that
        // is gone, while a lost '+' would leave a copy nobody knows of.
        if (kind == '+') {
            if (auto synced = platform::flush_file(journal); !synced) return synced;
        }
        return {};
    }
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool is_temp_name(const fs::path& name) {
    const std::string n = platform::path_to_bytes(name.filename().native());
    // 10 + 6 + 4 = 20 bytes. The exact length also keeps the substr below in range.
    if (n.size() != kPrefix.size() + kRandomChars + kSuffix.size()) return false;
    if (!n.starts_with(kPrefix) || !n.ends_with(kSuffix)) return false;
    const std::string_view middle = std::string_view(n).substr(kPrefix.size(), kRandomChars);
    return std::all_of(middle.begin(), middle.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

std::expected<size_t, std::string> use_journal(const fs::path& journal) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // What the last run left: every copy recorded as made and not as gone.
    std::vector<fs::path> made;
    if (std::FILE* in = platform::open_file(journal, false)) {
        std::string all;
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) all.append(buffer, n);
        std::fclose(in);
        std::set<fs::path> gone;
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\0', at);
            if (end == std::string::npos) break;  // cut off by the crash: never created
            // For "+ab" and its NUL at 0, end is 3: the path is the 2 bytes from 1, and the next
            // record starts at 4.
            const fs::path p(platform::path_from_bytes(all.substr(at + 1, end - at - 1)));
            if (all[at] == '+') made.push_back(p);
            else if (all[at] == '-') gone.insert(p);
            at = end + 1;
        }
        std::erase_if(made, [&gone](const fs::path& p) { return gone.contains(p); });
    }
    size_t removed = 0;
    for (const fs::path& p : made) {
        std::error_code ec;
        // The name check keeps a damaged record from deleting some other file, and symlink_status
        // does not follow links, so a link under such a name stays.
        if (is_temp_name(p) && fs::is_regular_file(fs::symlink_status(p, ec)) && fs::remove(p, ec)) ++removed;
    }
    if (r.journal != nullptr) std::fclose(r.journal);
    // Reopened only after the removals: a crash during them leaves the old records for the next
    // start.
    r.journal = platform::open_file_for_writing(journal);
    if (r.journal == nullptr) return std::unexpected(std::system_category().message(errno));
    return removed;
}

std::expected<fs::path, std::string> create(const fs::path& folder) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.stopped) return std::unexpected(std::string("the program is quitting"));
    for (int attempt = 0;; ++attempt) {
        std::string name(kPrefix);
        for (size_t i = 0; i < kRandomChars; ++i) name += kAlphabet[r.rng() % kAlphabet.size()];
        name += kSuffix;
        const fs::path path = folder / fs::path(platform::path_from_bytes(name));
        // Recorded first: a crash before the file exists leaves a record without a file, which the
        // next start skips.
        if (auto noted = r.note('+', path); !noted) return std::unexpected(noted.error());
        auto made = platform::create_new_file(path);
        if (made) {
            r.live.insert(path);
            return path;
        }
        (void)r.note('-', path);
        // Up to 101 names are tried; any failure other than a taken name ends the loop at once.
        if (made.error().exists && attempt < 100) continue;  // taken: another name
        return std::unexpected(made.error().text);
    }
}

void release(const fs::path& temp) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // A path that is not live, such as one released twice, gets no second '-' record.
    if (r.live.erase(temp) == 0) return;
    (void)r.note('-', temp);
    r.changed.notify_all();
}

bool stopping() noexcept {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.stopped;
}

void stop(std::chrono::milliseconds grace) {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    // Set under the lock: a create running at the same time has either put its copy in live
    // already or will see the flag and fail.
    r.stopped = true;
    // Waiting gives up the mutex, so release can get in; it ends early once live is empty.
    r.changed.wait_for(lock, grace, [&r] { return r.live.empty(); });
    // A writer still busy (a long copy) loses its copy now; it fails at its
    // next step. Their records stay, so that a copy made again in the
    // moment before the program ends goes at the next start.
    for (const fs::path& p : r.live) {
        std::error_code ec;
        fs::remove(p, ec);
    }
}

}  // namespace tolvaren::temp_files
