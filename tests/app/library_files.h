// Small tagged audio files for the App's library tests, made once per test
// program and copied wherever a test wants one, and an App over a library
// file in a folder, its engine's other end dropped.
#pragma once

#include <filesystem>

#include "app/app.h"
#include "support/audio_fixtures.h"
#include "support/temp_dir.h"

namespace tolvaren::testing {

// "a.mp3" (title Alpha, artist Ann) and "b.flac" (title Beta), a second each.
inline const std::filesystem::path& library_sources() {
    static TempDir dir;
    static bool made = [] {
        make_tone(dir / "a.mp3", "-c:a libmp3lame -b:a 32k -metadata title=Alpha -metadata artist=Ann", 1);
        make_tone(dir / "b.flac", "-c:a flac -metadata title=Beta", 1);
        return true;
    }();
    (void)made;
    return dir.path();
}

// A copy of one of them at `to`, its folders made.
inline void put(const char* source, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::copy_file(library_sources() / source, to, std::filesystem::copy_options::overwrite_existing);
}

inline App make_app(const std::filesystem::path& dir) {
    return App(std::move(LibraryDb::open(dir / "library.db").value()), AudioEngine::detached().first);
}

}  // namespace tolvaren::testing
