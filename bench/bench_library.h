// Fills a library database with N synthetic tracks (varied, partly non-ASCII
// tags), for benchmarks and the start-up measurement.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library/database.h"

namespace tolvaren {

inline void fill_library(const std::filesystem::path& file, size_t n) {
    LibraryDb db = std::move(LibraryDb::open(file).value());
    static const char* words[] = {"night", "Sun", "Rain", "Café", "Über", "Straße", "Ωmega", "Любовь", "音楽",
                                  "blue",  "Fire", "Dream", "Road", "river", "Heart", "Ghost", "City",   "Echo"};
    std::mt19937 rng(42);
    auto word = [&] { return std::string(words[rng() % std::size(words)]); };
    std::vector<Track> batch;
    for (size_t i = 0; i < n; ++i) {
        Track t;
        t.path = "/music/artist" + std::to_string(i % 3000) + "/album" + std::to_string(i % 9000) + "/track" +
                 std::to_string(i) + ".flac";
        t.title = word() + " " + word() + " " + std::to_string(i);
        t.artist = word() + " " + std::to_string(i % 3000);
        t.album = word() + " " + word() + " " + std::to_string(i % 9000);
        t.duration = Duration::from_secs_f64(120.0 + static_cast<double>(rng() % 240000) / 1000.0);
        batch.push_back(std::move(t));
        if (batch.size() == 5000) {
            db.upsert_tracks(batch);
            batch.clear();
        }
    }
    db.upsert_tracks(batch);
}

}  // namespace tolvaren
