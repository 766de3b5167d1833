// Library import: the folder scan and the folder picker's worker. Both run on
// their own named threads and talk to the UI thread only through a channel.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "library/file_stamps.h"
#include "library/track.h"
#include "platform/watch.h"
#include "util/channel.h"

namespace tolvaren {

// What the scanner and the watcher tell the UI thread about the files below
// the registered folders. Mostly one file read: a Track with id 0 (not
// stored yet), and the stamp its file had just before it was read (none when
// it had none to give). The watcher also says what went away or moved, and a
// rescan which of the library's files it did not find.
struct ScanEvent {
    enum class Kind : uint8_t {
        Read,    // `track` was read from its file, `stamp` taken just before
        Gone,    // the file or folder at `track.path` was deleted, or moved
                 // out of the watched folders (a folder: everything below it)
        Moved,   // the file or folder at `track.path` was renamed or moved to
                 // `to`, inside the watched folders (a folder: everything
                 // below it moved along)
        Unseen,  // a rescan did not find the library's track `track.id`
                 // (only `track.id` is set)
    };
    Track track;
    std::optional<ScanStamp> stamp;
    Kind kind = Kind::Read;
    PathString to{};  // Moved: the new path
};

// The extensions the scan accepts, compared with the lower-cased extension.
// "wma" passes the filter but no reader knows it, so such files never arrive.
inline constexpr std::array<std::string_view, 8> AUDIO_EXTENSIONS = {"mp3", "flac", "ogg", "opus",
                                                                     "wav", "m4a", "aac", "wma"};

// True when the file name's lower-cased extension is in AUDIO_EXTENSIONS.
bool has_audio_extension(const std::filesystem::path& file);

// Reads one file's title, artist, album and duration. Absent fields fall back
// to the file stem (or "Unknown"), "Unknown Artist" and "Unknown Album"; texts
// are kept exactly as read. None when the file cannot be opened or parsed as
// the format its extension names. Any thread.
std::optional<Track> read_track(const std::filesystem::path& file);

// read_track with the file's stamp taken just before: what the scan sends.
std::optional<ScanEvent> read_scan_event(const std::filesystem::path& file);

// The "scanner" thread's body: walks each folder in order (recursively,
// following links, skipping every error) and sends one ScanEvent per readable
// audio file as soon as it is read. A file whose path and stamp are in
// `known` is neither opened nor sent. An audio file in the list (a regular
// file, links followed) is read on its own. Each real folder (device and inode) is
// walked at most once per call, under the first path that reaches it: a link
// back into an ancestor, or to a folder already walked, is skipped. A failed
// send ends the current folder; a stop asked of the worker ends the scan.
// Returning drops `tx`, which closes the channel. Given a `watch`, every folder walked is watched as it is listed
// (a folder the system cannot watch ends the watching of its listed folder,
// not the scan).
void scan_folders(std::vector<std::filesystem::path> folders, Sender<ScanEvent> tx, KnownStamps known = {},
                  platform::FolderWatch* watch = nullptr);

// Shows a folder picker and returns the chosen folder, or none.
using FolderPicker = std::function<std::optional<std::filesystem::path>()>;

// The "folder-dialog" thread's body: runs `pick` and sends its one result
// (a path, or none when cancelled or failed). A failed send is ignored.
void run_folder_dialog(Sender<std::optional<std::filesystem::path>> tx, const FolderPicker& pick);

}  // namespace tolvaren
