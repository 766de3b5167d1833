// Decoding of PNG and JPEG images to 8-bit RGBA, scaled down to a maximum
// side while decoding, within a fixed memory budget. Images come from
// untrusted files (pictures embedded in tags), so the declared size is checked
// before any pixel is decoded, no full-size copy of a large image is ever
// held, and the decoders' own memory is counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <vector>

namespace tolvaren {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows from the top, not premultiplied

    bool empty() const noexcept { return pixels.empty(); }
};

enum class ImageError {
    NotPngOrJpeg,  // the bytes start with neither signature (GIF, BMP, anything else)
    TooLarge,      // the declared size exceeds DecodeLimits::max_pixels or the format's own limits
    OverBudget,    // decoding needed more memory than DecodeLimits::max_bytes
    Corrupt,       // truncated or malformed data
    TooManyScans,  // a progressive JPEG with more scans than DecodeLimits::max_scans
    Cancelled,     // DecodeLimits::cancel was set while decoding
};

struct DecodeLimits {
    // The longest side of the result: a larger image is scaled down to fit,
    // its aspect kept, by averaging the pixels each output pixel covers.
    uint32_t max_side = std::numeric_limits<uint32_t>::max();

    // Images declaring more pixels are refused before decoding.
    uint64_t max_pixels = uint64_t{1} << 31;

    // The most memory a decode may work with, the result aside: the
    // decoders' own buffers, the rows being reduced and, for an interlaced
    // PNG, the partial sums of the reduced image. A baseline JPEG or a plain
    // PNG needs a few rows of the picture whatever its size; an interlaced
    // PNG reduced to 2048 x 2048 needs 32 MiB. A progressive JPEG keeps its
    // coefficients until the last scan: those its scale reads, and a bit
    // for each of the others (10 to 136 bytes a block of 64 samples); one
    // whose coefficients do not fit even at 1/8 scale is refused, and one
    // that fits only at a smaller scale than asked for comes that size.
    size_t max_bytes = size_t{64} << 20;

    // A progressive JPEG is decoded once per scan; a few are normal (about
    // 10), hundreds only make the decode take minutes.
    int max_scans = 64;

    // When set, the decode stops at its next row or scan with Cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// Decodes PNG or JPEG bytes (recognised by their signature, never by a name)
// to RGBA, scaled down to `limits.max_side` when larger. The error says why
// it cannot. Any thread; decodes on several threads may run at once, each
// with its own budget.
std::expected<RgbaImage, ImageError> decode_image(const uint8_t* data, size_t size, const DecodeLimits& limits);

// decode_image with the default limits; an empty image on any failure. Any thread.
RgbaImage decode_png_or_jpeg(const uint8_t* data, size_t size);

}  // namespace tolvaren
