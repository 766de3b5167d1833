// Fills library databases with synthetic tracks for benchmarks and the
// start-up and memory measurements: N tracks of varied, partly non-ASCII
// tags, and two libraries of CJK texts.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library/database.h"

namespace tolvaren {

inline void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Which words the synthetic tags are made of.
enum class Scripts {
    Common,  // mostly Latin, some Greek, Cyrillic and Japanese
    Mixed,   // also Hebrew, Arabic, Hangul, Thai, Devanagari, Chinese, a symbol
             // outside the BMP and control characters
};

inline void fill_library(const std::filesystem::path& file, size_t n, Scripts scripts = Scripts::Common) {
    LibraryDb db = std::move(LibraryDb::open(file).value());
    static const char* common[] = {"night", "Sun", "Rain", "Café", "Über", "Straße", "Ωmega", "Любовь", "音楽",
                                   "blue",  "Fire", "Dream", "Road", "river", "Heart", "Ghost", "City",   "Echo"};
    static const char* mixed[] = {"night", "Sun",  "Café",    "Straße", "Ωmega", "Любовь", "音楽",   "雨の日",
                                  "שלום",  "עברית", "سلام",    "موسيقى", "안녕",   "노래",    "สวัสดี", "เพลง",
                                  "नमस्ते", "गीत",   "𝄞 Clef", "Road",   "Line\nbreak", "Esc\x1b", "123", "Echo"};
    const char* const* words = scripts == Scripts::Mixed ? mixed : common;
    const size_t count = scripts == Scripts::Mixed ? std::size(mixed) : std::size(common);
    std::mt19937 rng(42);
    auto word = [&] { return std::string(words[rng() % count]); };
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

// A library of 600 tracks whose titles, artists and albums hold about 7,000
// distinct CJK ideographs between them, each used about equally often.
inline void fill_cjk_library(const std::filesystem::path& file) {
    LibraryDb db = std::move(LibraryDb::open(file).value());
    constexpr char32_t kFirst = 0x4E00;
    constexpr size_t kDistinct = 7000;
    size_t next = 0;
    auto text = [&](size_t length) {
        std::string out;
        for (size_t k = 0; k < length; ++k) append_utf8(out, kFirst + static_cast<char32_t>(next++ % kDistinct));
        return out;
    };
    std::vector<Track> tracks;
    for (size_t i = 0; i < 600; ++i) {
        Track t;
        t.path = "/cjk/" + std::to_string(i) + ".flac";
        t.title = text(6);
        t.artist = text(3);
        t.album = text(3);
        t.duration = Duration::from_secs_f64(200.0);
        tracks.push_back(std::move(t));
    }
    db.upsert_tracks(tracks);
}

// One track whose title holds every CJK ideograph of the basic block
// (U+4E00 to U+9FFF, 20,992 of them).
inline void fill_one_title_library(const std::filesystem::path& file) {
    LibraryDb db = std::move(LibraryDb::open(file).value());
    Track t;
    t.path = "/cjk/all.flac";
    for (char32_t c = 0x4E00; c <= 0x9FFF; ++c) append_utf8(t.title, c);
    t.artist = "Unihan";
    t.album = "Every ideograph";
    t.duration = Duration::from_secs_f64(200.0);
    db.upsert_tracks(std::vector<Track>{t});
}

}  // namespace tolvaren
