#include "cover/cover.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/file_io.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "tags/tags.h"

namespace tolvaren {

namespace {

std::expected<CoverImage, ImageError> decode(std::span<const uint8_t> bytes, const CoverLimits& limits,
                                             const std::atomic<bool>* cancel) {
    DecodeLimits decode;
    decode.max_side = std::clamp<uint32_t>(limits.max_side, 1, COVER_MAX_SIDE);
    decode.cancel = cancel;
    try {
        auto img = decode_image(bytes.data(), bytes.size(), decode);
        if (!img) return std::unexpected(img.error());
        return CoverImage{std::move(img->pixels), static_cast<uint32_t>(img->width),
                          static_cast<uint32_t>(img->height)};
    } catch (const std::bad_alloc&) {
        return std::unexpected(ImageError::OverBudget);
    }
}

namespace fs = std::filesystem;

// The whole content of a picture file of at most kMaxFolderCoverBytes; none
// when it cannot be read or is larger.
std::optional<PictureBytes> read_picture_file(const fs::path& file) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(file, ec);
    if (ec || size > kMaxFolderCoverBytes) return std::nullopt;
    std::FILE* f = platform::open_file(file, false);
    if (f == nullptr) return std::nullopt;
    PictureBytes bytes(static_cast<size_t>(size));
    const size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    const bool complete = got == bytes.size() && std::fgetc(f) == EOF;
    std::fclose(f);
    if (!complete) return std::nullopt;
    return bytes;
}

// The first picture of the file's chosen tag; else the one kept in its
// folder (an empty vector when that cannot be read); none without either.
std::optional<PictureBytes> first_picture(const fs::path& path) {
    {
        // The file, its tags and the other pictures are released before decoding.
        auto file = TagFile::open(path, TagFile::Mode::Read);
        if (file) {
            std::vector<PictureBytes> pictures = file->pictures();
            if (!pictures.empty()) return std::move(pictures.front());
        }
    }
    const std::optional<fs::path> beside = folder_cover_file(path);
    if (!beside) return std::nullopt;
    return read_picture_file(*beside).value_or(PictureBytes{});
}

// ASCII lower case (the names looked for are ASCII).
std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The best cover file directly in `dir` by the order folder_cover_file gives.
std::optional<fs::path> cover_file_in(const fs::path& dir) {
    static constexpr std::string_view kNames[] = {"cover", "folder", "front", "album"};
    static constexpr std::string_view kExtensions[] = {".jpg", ".jpeg", ".png"};
    std::optional<fs::path> best;
    size_t best_rank = SIZE_MAX;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // Names are compared as bytes: one that is not text matches nothing.
        const std::string stem = ascii_lower(platform::path_to_bytes(it->path().stem().native()));
        const std::string ext = ascii_lower(platform::path_to_bytes(it->path().extension().native()));
        const auto name = std::find(std::begin(kNames), std::end(kNames), stem);
        const auto kind = std::find(std::begin(kExtensions), std::end(kExtensions), ext);
        if (name == std::end(kNames) || kind == std::end(kExtensions)) continue;
        const size_t rank = static_cast<size_t>(name - std::begin(kNames)) * std::size(kExtensions) +
                            static_cast<size_t>(kind - std::begin(kExtensions));
        std::error_code type_ec;
        if (rank >= best_rank || !it->is_regular_file(type_ec)) continue;
        best = it->path();
        best_rank = rank;
    }
    return best;
}

template <class Wanted>
std::optional<CoverImage> read_cover_if_wanted(const std::filesystem::path& path, const CoverLimits& limits,
                                               const std::atomic<bool>* cancel, Wanted wanted) {
    try {
        const std::optional<PictureBytes> picture = first_picture(path);
        if (!picture || !wanted()) return std::nullopt;
        auto cover = decode(*picture, limits, cancel);
        if (!cover) return std::nullopt;
        return std::move(*cover);
    } catch (const std::exception&) {
        // Out of memory while TagLib reads an oversized tag, or a filesystem
        // error: no cover, like any other unreadable file.
        return std::nullopt;
    }
}

}  // namespace

std::expected<CoverImage, ImageError> decode_cover(std::span<const uint8_t> bytes, const CoverLimits& limits,
                                                   const std::atomic<bool>* cancel) {
    return decode(bytes, limits, cancel);
}

bool is_disc_folder_name(const fs::path& name) {
    const std::string text = ascii_lower(platform::path_to_bytes(name.native()));
    size_t i = 0;
    for (std::string_view word : {"disc", "disk", "cd"}) {
        if (text.starts_with(word)) {
            i = word.size();
            break;
        }
    }
    if (i == 0) return false;
    if (i < text.size() && (text[i] == ' ' || text[i] == '-' || text[i] == '_')) ++i;
    if (i == text.size()) return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<fs::path> folder_cover_file(const fs::path& track) {
    const fs::path dir = track.parent_path();
    if (auto found = cover_file_in(dir)) return found;
    if (dir.has_parent_path() && dir.parent_path() != dir && is_disc_folder_name(dir.filename()))
        return cover_file_in(dir.parent_path());
    return std::nullopt;
}

std::optional<CoverImage> read_cover(const std::filesystem::path& path, const CoverLimits& limits,
                                     const std::atomic<bool>* cancel) {
    return read_cover_if_wanted(path, limits, cancel, [] { return true; });
}

void load_cover(std::filesystem::path path, Sender<std::optional<CoverImage>> tx, CoverLimits limits,
                const std::atomic<bool>* cancel) {
    std::optional<CoverImage> cover = read_cover_if_wanted(path, limits, cancel, [&] {
        return tx.receiver_alive() && !(cancel && cancel->load(std::memory_order_relaxed));
    });
    tx.send(std::move(cover));  // false when the UI has moved on: nothing to do
}

// What the UI thread and the "art-loader" thread share: the one waiting
// request (latest wins), the flag that stops the decode under way, and the
// request to stop.
struct CoverLoader::Shared {
    struct Job {
        std::filesystem::path path;
        Sender<Result> tx;
        CoverLimits limits;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::optional<Job> waiting;
    bool stopping = false;
    std::atomic<bool> cancel{false};

    // The thread's body: one job at a time until told to stop.
    void run() {
        for (;;) {
            std::optional<Job> job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return waiting.has_value() || stopping; });
                if (stopping) return;
                job = std::move(waiting);
                waiting.reset();
                // Set again by whatever supersedes this job from now on.
                cancel.store(false, std::memory_order_relaxed);
            }
            load_cover(std::move(job->path), std::move(job->tx), job->limits, &cancel);
        }
    }

    // Takes the waiting job out (to be dropped outside the lock, since
    // dropping its sender wakes its receiver) and stops the decode under way.
    std::optional<Job> supersede(std::optional<Job> next, bool stop) {
        std::optional<Job> dropped;
        {
            std::lock_guard lock(mutex);
            dropped = std::move(waiting);
            waiting = std::move(next);
            stopping = stopping || stop;
            cancel.store(true, std::memory_order_relaxed);
        }
        wake.notify_one();
        return dropped;
    }
};

CoverLoader CoverLoader::start() {
    auto shared = std::make_shared<Shared>();
    platform::Worker worker = platform::spawn_worker("art-loader", [shared] { shared->run(); });
    return CoverLoader(std::move(shared), std::move(worker));
}

CoverLoader::CoverLoader(std::shared_ptr<Shared> shared, platform::Worker worker) noexcept
    : shared_(std::move(shared)), worker_(std::move(worker)) {}

CoverLoader::CoverLoader(CoverLoader&& other) noexcept = default;

CoverLoader& CoverLoader::operator=(CoverLoader&& other) noexcept {
    if (this != &other) {
        join();
        shared_ = std::move(other.shared_);
        worker_ = std::move(other.worker_);
    }
    return *this;
}

CoverLoader::~CoverLoader() { join(); }

void CoverLoader::join() noexcept {
    stop();
    worker_ = platform::Worker();
}

void CoverLoader::request(std::filesystem::path path, Sender<Result> tx, CoverLimits limits) {
    if (!shared_) return;  // moved from: `tx` goes, its receiver finds the channel closed
    shared_->supersede(Shared::Job{std::move(path), std::move(tx), limits}, false);
}

void CoverLoader::cancel() {
    if (shared_) shared_->supersede(std::nullopt, false);
}

void CoverLoader::stop() noexcept {
    if (shared_) shared_->supersede(std::nullopt, true);
}

}  // namespace tolvaren
