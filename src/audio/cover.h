// The cover of the playing track: the first picture of the file's chosen tag,
// decoded on a short-lived "art-loader" thread and sent to the UI thread,
// which makes a texture of it. Nothing here touches the GPU.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "util/channel.h"
#include "util/image.h"

namespace tolvaren {

// A decoded cover: 8-bit RGBA, not premultiplied, rows from the top;
// pixels.size() == width * height * 4.
struct CoverImage {
    std::vector<uint8_t> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// No cover is kept larger than this on either side: it is drawn at 228 px at
// most, and a 2048 x 2048 texture (16 MiB) is within every GPU's limits.
inline constexpr uint32_t COVER_MAX_SIDE = 2048;

struct CoverLimits {
    // The renderer's largest texture side (GL_MAX_TEXTURE_SIZE). A picture
    // larger than this or than COVER_MAX_SIDE on either side is scaled down
    // to fit, its aspect kept.
    uint32_t max_side = COVER_MAX_SIDE;
};

// Decodes a picture's bytes when they are PNG or JPEG (told by their
// signature), scaled down to the limits. The error says why not: another
// format, a declared size of more than 4096 x 4096 pixels in all, a decode
// that would hold more than 224 MiB at once (see DecodeLimits), or corrupt or
// truncated data. Any thread; pictures are decoded one at a time in the whole
// program, so concurrent callers wait for each other.
std::expected<CoverImage, ImageError> decode_cover(std::span<const uint8_t> bytes, const CoverLimits& limits = {});

// Reads the file's cover: opens it read-only as the format its extension
// names, takes the chosen tag's (the primary tag, else the first) first
// picture whatever its type, and decodes it with decode_cover. None when the
// file cannot be opened or parsed, has no tag or no picture in that tag, or
// the picture cannot be decoded. Any thread (the "art-loader" thread).
std::optional<CoverImage> read_cover(const std::filesystem::path& path, const CoverLimits& limits = {});

// The body of an "art-loader" thread: reads the cover of `path` and sends the
// result, a CoverImage or none, as the one message of `tx`; a failed send (the
// UI thread has moved on and dropped the receiver) is ignored. When the
// receiver is already gone by the time the picture would be decoded, the
// decode is skipped and none is sent. The caller starts and names the thread;
// returning drops `tx`.
void load_cover(std::filesystem::path path, Sender<std::optional<CoverImage>> tx, CoverLimits limits = {});

}  // namespace tolvaren
