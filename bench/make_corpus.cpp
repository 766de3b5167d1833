// Makes a corpus of N tagged audio files for the import benchmark:
//   make_corpus DIR N [EXT,EXT,...]
// Mixed formats (mp3, flac, ogg, opus, m4a, aac, wav), distinct tags, and
// file and folder names with non-ASCII letters and punctuation. One short
// tone per format is encoded with the ffmpeg program; each corpus file is a
// copy of one of them with its own tags written through the tag layer.
// The tones are kept in DIR.bases beside the corpus and reused.
// CORPUS_TONE_SECONDS sets the tones' length (default 3): short ones keep a
// corpus of hundreds of thousands of files to a few GB.
// Laid out as a library is: DIR/artist/album/file, twelve tracks an album
// and ten albums an artist. CORPUS_LAYOUT=scattered gives every file an
// artist and album folder of its own instead (two folders a file), the
// worst case for a walk over the tree.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tags/tags.h"

namespace fs = std::filesystem;
using namespace tolvaren;

namespace {

struct Base {
    const char* ext;
    const char* options;
};

const Base kBases[] = {
    {"mp3", "-c:a libmp3lame -b:a 128k"},
    {"flac", "-c:a flac"},
    {"ogg", "-c:a libvorbis -q:a 3"},
    {"opus", "-c:a libopus -b:a 64k"},
    {"m4a", "-c:a aac -b:a 128k"},
    {"aac", "-c:a aac -b:a 128k -f adts -write_id3v2 1"},
    {"wav", "-c:a pcm_s16le -ar 8000"},
};
// How often each base is used, per 20 files: mostly MP3 and FLAC, as in a real library.
const int kWeights[] = {8, 5, 2, 1, 2, 1, 1};

const char* const kWords[] = {"Night", "Sun", "Rain", "Café", "Über", "Straße", "Ωmega", "Любовь", "音楽",
                              "Blue", "Fire", "Dream", "Road", "river", "Heart", "Ghost", "City", "Echo",
                              "Rock'n'Roll", "AC/DC", "(Live)", "[Remix]", "feat. Ana", "Señor", "Ça va?"};

std::string name_safe(std::string s) {
    for (char& c : s)
        if (c == '/') c = '-';
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: make_corpus DIR N [EXT,EXT,...]\n");
        return 2;
    }
    // Only these formats when given (e.g. "mp3,flac,ogg").
    const std::string only = argc == 4 ? std::string(",").append(argv[3]).append(",") : std::string();
    auto wanted = [&](const char* ext) {
        return only.empty() || only.find(std::string(",").append(ext).append(",")) != std::string::npos;
    };
    const fs::path dir = argv[1];
    const long n = std::atol(argv[2]);
    std::error_code ec;
    // The encoded tones live beside the corpus, not inside it.
    const fs::path base_dir = dir.parent_path() / (dir.filename().string() + ".bases");
    fs::create_directories(base_dir, ec);

    std::vector<fs::path> bases;
    for (const Base& b : kBases) {
        const fs::path out = base_dir / (std::string("base.") + b.ext);
        bases.push_back(out);
        if (fs::exists(out)) continue;
        const char* tone = std::getenv("CORPUS_TONE_SECONDS");
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", tone != nullptr ? std::atof(tone) : 3.0);
        const std::string cmd = std::string("ffmpeg -v error -nostdin -y -f lavfi -i sine=frequency=330:duration=") +
                                seconds + " " +
                                "-ac 2 -metadata title=base " + b.options + " '" + out.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
            return 1;
        }
    }
    std::vector<size_t> pick;
    for (size_t i = 0; i < std::size(kWeights); ++i)
        if (wanted(kBases[i].ext)) pick.insert(pick.end(), static_cast<size_t>(kWeights[i]), i);
    if (pick.empty()) {
        std::fprintf(stderr, "no known format in %s\n", argv[3]);
        return 2;
    }

    const char* layout = std::getenv("CORPUS_LAYOUT");
    const bool scattered = layout != nullptr && std::string(layout) == "scattered";
    std::mt19937 rng(1234);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    // An artist's and an album's words are drawn once, from their own number.
    auto words_of = [&](long group, int count) {
        std::mt19937 g(static_cast<std::mt19937::result_type>(group * 7919 + count));
        std::string out;
        for (int k = 0; k < count; ++k) out.append(k ? " " : "").append(kWords[g() % std::size(kWords)]);
        return out;
    };
    for (long i = 0; i < n; ++i) {
        const size_t b = pick[static_cast<size_t>(i) % pick.size()];
        const std::string artist = (scattered ? word() + " " + word() : words_of(i / 120, 2)) + " " + std::to_string(i / 120);
        const std::string album = (scattered ? word() : words_of(i / 12, 1)) + " " + std::to_string(i / 12);
        const std::string title = word() + ", " + word() + " #" + std::to_string(i);
        const fs::path folder = dir / name_safe(artist) / name_safe(album);
        fs::create_directories(folder, ec);
        const fs::path file = folder / (name_safe(std::to_string(i % 12 + 1) + " - " + title) + "." + kBases[b].ext);
        fs::copy_file(bases[b], file, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "copy failed: %s\n", ec.message().c_str());
            return 1;
        }
        auto f = TagFile::open(file, TagFile::Mode::ReadWrite);
        if (!f) continue;
        f->set_fields({title, artist, album});
        if (!f->save()) std::fprintf(stderr, "tagging failed: %s\n", file.c_str());
    }
    return 0;
}
