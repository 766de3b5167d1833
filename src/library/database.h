// LibraryDb: the one connection to the library database (tracks, folders,
// playlists and their entries). Used only on the UI thread.
//
// Every operation returns its value or a DbError (SQLite's extended result
// code and message); callers decide whether an error matters.
//
// Paths: a path whose bytes are valid UTF-8 is stored as TEXT. A path that is
// not valid UTF-8 is stored as a BLOB of its raw bytes, so two such files can
// never collapse into one row; such a path only shows lossily on screen.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "library/track.h"

struct sqlite3;

namespace tolvaren {

struct DbError {
    int code = 0;          // SQLite extended result code
    std::string message;   // SQLite's description
};

template <class T>
using DbResult = std::expected<T, DbError>;

class LibraryDb {
public:
    // Opens (creating if missing) the database file and applies the schema.
    static DbResult<LibraryDb> open(const std::filesystem::path& file);

    LibraryDb(LibraryDb&& other) noexcept;
    LibraryDb& operator=(LibraryDb&& other) noexcept;
    LibraryDb(const LibraryDb&) = delete;
    LibraryDb& operator=(const LibraryDb&) = delete;
    ~LibraryDb();

    // All tracks ordered by artist, album, title (case-insensitive for ASCII).
    DbResult<std::vector<Track>> load_tracks() const;
    DbResult<std::vector<std::filesystem::path>> load_folders() const;
    // All playlists ordered by name (case-insensitive for ASCII).
    DbResult<std::vector<Playlist>> load_playlists() const;

    DbResult<void> add_folder(const std::filesystem::path& folder);

    // Inserts the track or, when its path is known, replaces its tags and
    // duration; returns the row id, which never changes for a path.
    DbResult<int64_t> upsert_track(const Track& track);

    // Upserts several tracks in one transaction; element i is the result for
    // tracks[i]. A track whose upsert fails is left out alone (the rest
    // commit). Same rows as calling upsert_track for each.
    std::vector<DbResult<int64_t>> upsert_tracks(const std::vector<Track>& tracks);

    DbResult<int64_t> create_playlist(const std::string& name);
    DbResult<void> rename_playlist(int64_t playlist_id, const std::string& name);
    DbResult<void> delete_playlist(int64_t playlist_id);
    // The playlist's tracks in position order.
    DbResult<std::vector<Track>> playlist_entries(int64_t playlist_id) const;
    // Appends the track after the current last position; a track already in
    // the playlist stays where it is.
    DbResult<void> add_to_playlist(int64_t playlist_id, int64_t track_id);
    DbResult<void> remove_from_playlist(int64_t playlist_id, int64_t track_id);
    // Moves the entry at position `from` to position `to` (0-based, in the
    // current order). Out-of-range positions or from == to change nothing.
    DbResult<void> move_in_playlist(int64_t playlist_id, int64_t from, int64_t to);

    // The raw connection, for tests and diagnostics.
    sqlite3* handle() const noexcept { return db_; }

private:
    explicit LibraryDb(sqlite3* db) noexcept : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace tolvaren
