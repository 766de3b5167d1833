// The "watcher" thread: keeps the registered folders watched while the
// program runs and reads the audio files that arrive or change in them, so
// that they join the library without a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "library/scanner.h"
#include "util/channel.h"

namespace tolvaren {

// How long a file must have been quiet (no change reported) before it is
// read; a file a program still has open for writing waits until it is
// closed, or until it has been quiet for kWriterGiveUp.
inline constexpr std::chrono::milliseconds kWatchQuiet{300};
inline constexpr std::chrono::seconds kWriterGiveUp{10};

// The "watcher" thread's body: watches `folders` and every folder below
// them, and each folder received on `more`; sends one ScanEvent (Read) per
// audio file that appeared or changed (read as the scan reads it, once it is
// quiet) and for every audio file in a folder that appeared. Files seen
// several times are read once. A file or folder deleted or moved out of the
// watched folders is sent as Gone, one renamed or moved inside them as
// Moved (a folder's files are not read again; a file renamed is, as a
// program that saves by renaming a new file over the old one changed it),
// for paths that can hold tracks only: folders and audio file names. A file
// renamed from an audio name to another name is Gone. Each real folder is
// watched once, also when links lead back into the watched folders. When
// changes were lost (the system's queue overflowed) the folder they were in
// is read again whole. A folder with more sub-folders than the system can
// watch is not watched; standard error says so once, and its new files are
// left to the next start's rescan. Returns when `more` is closed, a send
// fails, or the worker is asked to stop.
void watch_folders(std::vector<std::filesystem::path> folders, Receiver<std::filesystem::path> more,
                   Sender<ScanEvent> tx);

// The start-up's "scanner" thread: scans `folders` as scan_folders does,
// watching each folder as it walks it (one walk for both), closes the scan
// channel, then goes on as the "watcher" thread over what it watched, as
// watch_folders. Without any watch it only scans. `scan_ended` (optional)
// runs once the scan channel is closed.
void scan_and_watch(std::vector<std::filesystem::path> folders, KnownStamps known, Sender<ScanEvent> scan_tx,
                    Receiver<std::filesystem::path> more, Sender<ScanEvent> watch_tx,
                    const std::function<void()>& scan_ended = {});

}  // namespace tolvaren
