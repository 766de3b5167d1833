#include "cover/cover.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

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

// The first picture of the file's chosen tag; none without one.
std::optional<PictureBytes> first_picture(const std::filesystem::path& path) {
    // The file, its tags and the other pictures are released before decoding.
    auto file = TagFile::open(path, TagFile::Mode::Read);
    if (!file) return std::nullopt;
    std::vector<PictureBytes> pictures = file->pictures();
    if (pictures.empty()) return std::nullopt;
    return std::move(pictures.front());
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
