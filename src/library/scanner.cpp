#include "library/scanner.h"

#include <algorithm>
#include <deque>
#include <type_traits>
#include <unordered_set>
#include <system_error>
#include <utility>

#include "platform/file_clock.h"
#include "platform/file_identity.h"
#include "platform/folder_listing.h"
#include "platform/threads.h"
#include "tags/tags.h"

namespace tolvaren {

namespace fs = std::filesystem;

namespace {

using platform::EntryType;
using platform::FolderId;
using platform::FolderListing;
using platform::NativeString;

struct FolderIdHash {
    size_t operator()(const FolderId& id) const noexcept { return std::hash<uint64_t>{}(id.file * 31 + id.volume); }
};
using Walked = std::unordered_set<FolderId, FolderIdHash>;

// A folder being listed, and its path as the walk reached it.
struct OpenFolder {
    FolderListing listing;
    PathString path;
};

// The file's stamp, taken before its content is read: a write during the
// read then shows as a change at the next look.
std::optional<ScanStamp> take_stamp(const fs::path& file) {
    const int64_t checked = platform::file_clock_now_ns();
    auto stamp = platform::file_stamp(file);
    if (!stamp) return std::nullopt;
    return ScanStamp{*stamp, checked};
}

bool is_separator(PathString::value_type c) { return c == '/' || c == fs::path::preferred_separator; }

// `dir` / `name` as std::filesystem joins a folder and an entry's name,
// without splitting the path into its components.
PathString join(const PathString& dir, const NativeString& name) {
    PathString out;
    out.reserve(dir.size() + 1 + name.size());
    out = dir;
    if (!out.empty() && !is_separator(out.back())) out += fs::path::preferred_separator;
    out += name;
    return out;
}

// has_audio_extension for a name from a listing, cheaply for the many names
// that are not: an extension with a character outside ASCII never lower-cases
// to one of AUDIO_EXTENSIONS, and an ASCII one is checked by its letters
// first.
bool is_audio_name(const NativeString& name) {
    const size_t dot = name.rfind('.');
    if (dot == NativeString::npos || dot == 0 || name.size() - dot - 1 > 4) return false;
    std::string ext;
    for (size_t i = dot + 1; i < name.size(); ++i) {
        const auto c = static_cast<std::make_unsigned_t<NativeString::value_type>>(name[i]);
        if (c >= 0x80) return false;
        ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    if (std::find(AUDIO_EXTENSIONS.begin(), AUDIO_EXTENSIONS.end(), ext) == AUDIO_EXTENSIONS.end()) return false;
    return has_audio_extension(fs::path(name));
}

// Tags are read on two threads, the walk's own and a helper: reading a file
// costs many times what listing it does, and a new library's first scan
// reads every file. The helper takes a file whenever it has fewer than two
// waiting; the walk reads the others itself meanwhile. Results go out in the
// order the walk found the files, each as soon as every earlier one has.
class Readers {
public:
    explicit Readers(const Sender<ScanEvent>& tx) : tx_(tx) {}

    // Reads `path` (here or on the helper) and sends what is ready; false
    // when a send failed (the receiver is gone).
    bool read(PathString path, const ScanStamp& stamp) {
        start_helper();
        if (in_helper_ < 2 && jobs_->send(Job{std::move(path), stamp})) {
            ++in_helper_;
            order_.push_back(Place{std::nullopt, false});  // a place for the helper's next result
        } else {
            auto track = read_track(fs::path(std::move(path)));
            std::optional<ScanEvent> ev;
            if (track) ev = ScanEvent{std::move(*track), stamp};
            order_.push_back(Place{std::move(ev), true});
        }
        return send_ready(false);
    }

    // Sends every result still waiting, waiting for the helper's; false when
    // a send failed. Nothing is waiting after it.
    bool finish() { return send_ready(true); }

private:
    struct Job {
        PathString path;
        ScanStamp stamp;
    };
    // A file's place in the walk's order: what reading it here gave (an
    // event, or none for a file that cannot be read), or not `mine`: the
    // helper's next result.
    struct Place {
        std::optional<ScanEvent> ev;
        bool mine = false;
    };

    void start_helper() {
        if (jobs_) return;
        auto jobs = make_channel<Job>();
        auto done = make_channel<std::optional<ScanEvent>>();
        helper_ = platform::spawn_worker("scan-reader", [rx = std::move(jobs.rx), tx = std::move(done.tx)]() mutable {
            for (auto job = rx.recv(); job.has_value(); job = rx.recv()) {
                auto track = read_track(fs::path(std::move(job.value().path)));
                std::optional<ScanEvent> ev;
                if (track) ev = ScanEvent{std::move(*track), job.value().stamp};
                if (!tx.send(std::move(ev))) return;
            }
        });
        jobs_ = std::move(jobs.tx);
        done_ = std::move(done.rx);
    }

    // The helper's next result: waiting for it with `wait`, none without
    // when it has not come yet (or the helper is gone).
    std::optional<std::optional<ScanEvent>> from_helper(bool wait) {
        auto got = wait ? done_->recv() : done_->try_recv();
        if (!got.has_value()) return std::nullopt;
        --in_helper_;
        return std::move(got).value();
    }

    // Sends results from the front while they are ready (with `wait`, until
    // none is left); false when a send failed, which drops what is waiting.
    bool send_ready(bool wait) {
        while (!order_.empty()) {
            Place& front = order_.front();
            if (!front.mine) {
                auto got = from_helper(wait);
                if (!got) {
                    if (!wait) return true;
                    order_.clear();  // the helper is gone: its files are not read now
                    return true;
                }
                front.ev = std::move(*got);
            }
            std::optional<ScanEvent> ev = std::move(front.ev);
            order_.pop_front();
            if (ev && !tx_.send(std::move(*ev))) {
                // The helper's results for the files dropped come and go unseen.
                order_.clear();
                while (in_helper_ > 0 && from_helper(true)) {
                }
                return false;
            }
        }
        return true;
    }

    const Sender<ScanEvent>& tx_;
    std::deque<Place> order_;  // in the walk's order
    size_t in_helper_ = 0;     // files given to the helper whose results were not taken
    // Destroyed in this order: the job channel closes, which ends the
    // helper's loop; then the helper is waited for.
    platform::Worker helper_;
    std::optional<Receiver<std::optional<ScanEvent>>> done_;
    std::optional<Sender<Job>> jobs_;
};

// Walks one folder depth-first in the order the file system lists entries,
// entering only folders not in `walked` (and adding them): however many
// links lead to a folder, it is walked once, under the first path that
// reaches it. A link back into an ancestor is one such case; a mesh of links
// between sibling folders is another, which would otherwise be walked along
// every path through the mesh. A file whose stamp is in `known` costs one
// look at its stamp. Returns false when a send failed (the receiver is
// gone) or the worker was asked to stop.
bool scan_folder(const fs::path& root, Readers& readers, Walked& walked, KnownStamps& known,
                 platform::FolderWatch* watch) {
    auto first = FolderListing::open(root);
    if (!first) return true;  // missing or unreadable: nothing to scan
    if (!walked.insert(first->id()).second) return true;
    // A folder is watched before it is listed: what arrives later is
    // reported, what was there is listed.
    auto watch_folder = [&](const PathString& dir, FolderId id) {
        if (watch != nullptr && !watch->add_folder(dir, id, root)) watch = nullptr;
    };
    watch_folder(root.native(), first->id());
    // Once the receiver is gone nothing more is read; a watched walk still
    // goes on to watch the rest of the folder.
    bool sending = true;
    std::vector<OpenFolder> stack;
    stack.push_back({std::move(*first), root.native()});
    NativeString name;
    EntryType type = EntryType::Other;

    while (!stack.empty()) {
        if (platform::stop_requested()) return false;
        OpenFolder& top = stack.back();
        // A listing that broke off keeps what it listed.
        if (!top.listing.next(name, type)) {
            stack.pop_back();
            continue;
        }
        const int64_t checked = platform::file_clock_now_ns();
        // Types come from the listing where it has them; links are followed
        // (one stat). A broken link or a vanished entry is skipped.
        std::optional<platform::EntryStat> st;
        if (type == EntryType::Unknown) {
            st = top.listing.stat(name);
            if (!st) continue;
            type = st->folder ? EntryType::Folder : st->regular ? EntryType::File : EntryType::Other;
        }
        if (type == EntryType::Folder) {
            auto sub = top.listing.open_child(name);
            if (!sub || !walked.insert(sub->id()).second) continue;
            PathString path = join(top.path, name);
            watch_folder(path, sub->id());
            stack.push_back({std::move(*sub), std::move(path)});
            continue;
        }
        if (!sending || type != EntryType::File || !is_audio_name(name)) continue;
        if (!st) st = top.listing.stat(name);
        if (!st || !st->regular) continue;
        PathString path = join(top.path, name);
        // A file read before and unchanged since is not opened.
        if (known.unchanged(path, st->stamp)) continue;
        if (!readers.read(std::move(path), ScanStamp{st->stamp, checked})) {
            if (watch == nullptr) return false;
            sending = false;
        }
    }
    // The folder's last files may still be being read.
    return sending && readers.finish();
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

void scan_folders(std::vector<fs::path> folders, Sender<ScanEvent> tx, KnownStamps known,
                  platform::FolderWatch* watch) {
    // A failed send ends only the current folder; each later folder then
    // stops at its first send. A folder is walked once per scan, even when
    // several listed folders lead to it.
    Walked walked;
    Readers readers(tx);
    bool whole = true;  // every folder walked to its end, every result sent
    for (const fs::path& folder : folders) {
        if (platform::stop_requested()) return;
        std::error_code ec;
        if (fs::is_regular_file(folder, ec)) {
            // A file given on its own (dropped onto the window) is read alone.
            if (!has_audio_extension(folder)) continue;
            auto ev = read_scan_event(folder);
            if (ev && !tx.send(std::move(*ev))) return;
            continue;
        }
        whole = scan_folder(folder, readers, walked, known, watch) && whole;
    }
    // The library's files this scan did not come across: deleted, moved, or
    // on a drive that is not there (the UI thread tells which). Only a scan
    // that saw everything can say so.
    if (!whole || platform::stop_requested()) return;
    for (int64_t id : known.unseen()) {
        ScanEvent ev;
        ev.kind = ScanEvent::Kind::Unseen;
        ev.track.id = id;
        if (!tx.send(std::move(ev))) return;
    }
}

void run_folder_dialog(Sender<std::optional<fs::path>> tx, const FolderPicker& pick) {
    std::optional<fs::path> chosen = pick ? pick() : std::nullopt;
    (void)tx.send(std::move(chosen));
}

}  // namespace tolvaren
