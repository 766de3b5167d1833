#include "library/scanner.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "platform/file_clock.h"
#include "platform/platform.h"
#include "tags/tags.h"

namespace tolvaren {

namespace fs = std::filesystem;

namespace {

using platform::folder_id;
using platform::FolderId;

struct OpenFolder {
    fs::directory_iterator it;
};

// The file's stamp, taken before its content is read: a write during the
// read then shows as a change at the next look.
std::optional<ScanStamp> take_stamp(const fs::path& file) {
    const int64_t checked = platform::file_clock_now_ns();
    auto stamp = platform::file_stamp(file);
    if (!stamp) return std::nullopt;
    return ScanStamp{*stamp, checked};
}

constexpr auto kWalkOptions = fs::directory_options::follow_directory_symlink | fs::directory_options::skip_permission_denied;

// Walks one folder depth-first in the order the file system lists entries,
// entering only folders not in `walked` (and adding them): however many
// links lead to a folder, it is walked once, under the first path that
// reaches it. A link back into an ancestor is one such case; a mesh of links
// between sibling folders is another, which would otherwise be walked along
// every path through the mesh. Returns false when a send failed (the
// receiver is gone).
bool scan_folder(const fs::path& root, const Sender<ScanEvent>& tx, std::set<FolderId>& walked, KnownStamps& known) {
    std::error_code ec;
    const auto root_id = folder_id(root);
    if (!root_id) return true;  // missing or unreadable: nothing to scan
    if (walked.contains(*root_id)) return true;
    std::vector<OpenFolder> stack;
    fs::directory_iterator first(root, kWalkOptions, ec);
    if (ec) return true;
    walked.insert(*root_id);
    stack.push_back({std::move(first)});

    while (!stack.empty()) {
        OpenFolder& top = stack.back();
        if (top.it == fs::directory_iterator()) {
            stack.pop_back();
            continue;
        }
        const fs::directory_entry entry = *top.it;
        top.it.increment(ec);
        if (ec) top.it = fs::directory_iterator();  // this folder broke off: keep what was listed

        // Types come from the directory listing where it has them; links
        // are followed (one stat). A broken link or a vanished entry gives an
        // error and is skipped.
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) {
            const auto id = folder_id(entry.path());
            if (!id || walked.contains(*id)) continue;
            std::error_code open_ec;
            fs::directory_iterator sub(entry.path(), kWalkOptions, open_ec);
            if (open_ec) continue;
            walked.insert(*id);
            stack.push_back({std::move(sub)});
            continue;
        }
        if (type_ec || !has_audio_extension(entry.path())) continue;
        if (!entry.is_regular_file(type_ec) || type_ec) continue;
        // A file read before and unchanged since costs one stat.
        auto stamp = take_stamp(entry.path());
        if (stamp && known.unchanged(entry.path().native(), stamp->stamp)) continue;
        auto track = read_track(entry.path());
        if (!track) continue;
        if (!tx.send(ScanEvent{std::move(*track), stamp})) return false;
    }
    return true;
}

}  // namespace

bool has_audio_extension(const fs::path& file) {
    const auto ext = lower_extension(file);
    return ext && std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), *ext) != AUDIO_EXTENSIONS.end();
}

std::optional<Track> read_track(const fs::path& file) {
    auto opened = TagFile::open(file);
    if (!opened) return std::nullopt;
    TagFields fields = opened->fields();
    Track ev;
    ev.path = file.native();
    if (fields.title) {
        ev.title = std::move(*fields.title);
    } else {
        ev.title = file_stem_text(file).value_or("Unknown");
    }
    ev.artist = fields.artist ? std::move(*fields.artist) : std::string("Unknown Artist");
    ev.album = fields.album ? std::move(*fields.album) : std::string("Unknown Album");
    ev.duration = opened->duration();
    ev.id = 0;
    return ev;
}

std::optional<ScanEvent> read_scan_event(const fs::path& file) {
    auto stamp = take_stamp(file);
    auto track = read_track(file);
    if (!track) return std::nullopt;
    return ScanEvent{std::move(*track), stamp};
}

void scan_folders(std::vector<fs::path> folders, Sender<ScanEvent> tx, KnownStamps known) {
    // A failed send ends only the current folder; each later folder then
    // stops at its first send. A folder is walked once per scan, even when
    // several listed folders lead to it.
    std::set<FolderId> walked;
    for (const fs::path& folder : folders) (void)scan_folder(folder, tx, walked, known);
}

void run_folder_dialog(Sender<std::optional<fs::path>> tx, const FolderPicker& pick) {
    std::optional<fs::path> chosen = pick ? pick() : std::nullopt;
    (void)tx.send(std::move(chosen));
}

}  // namespace tolvaren
