#include "audio/cover.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>
#include <utility>

#include "library/tags.h"

namespace tolvaren {

namespace {

// Quick track changes start several loaders at once; decoding one picture at
// a time keeps their memory to one decode's budget, and the loaders whose
// result is no longer wanted skip the decode when their turn comes.
std::mutex g_decode_mutex;

std::expected<CoverImage, ImageError> decode_locked(std::span<const uint8_t> bytes, const CoverLimits& limits) {
    DecodeLimits decode;
    decode.max_side = std::clamp<uint32_t>(limits.max_side, 1, COVER_MAX_SIDE);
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

std::optional<CoverImage> read_cover_if_wanted(const std::filesystem::path& path, const CoverLimits& limits,
                                               const std::function<bool()>& wanted) {
    try {
        const std::optional<PictureBytes> picture = first_picture(path);
        if (!picture) return std::nullopt;
        std::lock_guard lock(g_decode_mutex);
        if (!wanted()) return std::nullopt;
        auto cover = decode_locked(*picture, limits);
        if (!cover) return std::nullopt;
        return std::move(*cover);
    } catch (const std::exception&) {
        // Out of memory while TagLib reads an oversized tag, or a filesystem
        // error: no cover, like any other unreadable file.
        return std::nullopt;
    }
}

}  // namespace

std::expected<CoverImage, ImageError> decode_cover(std::span<const uint8_t> bytes, const CoverLimits& limits) {
    std::lock_guard lock(g_decode_mutex);
    return decode_locked(bytes, limits);
}

std::optional<CoverImage> read_cover(const std::filesystem::path& path, const CoverLimits& limits) {
    return read_cover_if_wanted(path, limits, [] { return true; });
}

void load_cover(std::filesystem::path path, Sender<std::optional<CoverImage>> tx, CoverLimits limits) {
    std::optional<CoverImage> cover = read_cover_if_wanted(path, limits, [&] { return tx.receiver_alive(); });
    tx.send(std::move(cover));  // false when the UI has moved on: nothing to do
}

}  // namespace tolvaren
