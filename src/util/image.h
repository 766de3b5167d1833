// Decoding of PNG and JPEG images to 8-bit RGBA, within a memory budget, and
// scaled down to a maximum side when asked. Images come from untrusted files
// (pictures embedded in tags), so the declared size is checked before any
// pixel is decoded and every allocation of the decoder is counted.
#pragma once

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
    TooLarge,      // the declared size exceeds DecodeLimits::max_pixels or the decoder's own limits
    OverBudget,    // decoding needed more memory than DecodeLimits::max_bytes
    Corrupt,       // truncated or malformed data
};

struct DecodeLimits {
    // The longest side of the result: a larger image is scaled down to fit,
    // its aspect kept, by averaging the pixels each output pixel covers.
    uint32_t max_side = std::numeric_limits<uint32_t>::max();

    // Images declaring more pixels are refused before decoding. 4096 x 4096:
    // the largest embedded pictures in practice are 3000-4000 px scans, and
    // the decoded RGBA image is then at most 64 MiB.
    uint64_t max_pixels = uint64_t{4096} * 4096;

    // The most heap the decoder may hold at once; an allocation beyond it
    // fails and the decode with it. The decoder's peak for a 4096 x 4096 image
    // is about 8 bytes a pixel (128 MiB) for 8-bit PNG and baseline JPEG and
    // 13 bytes a pixel (208 MiB) for progressive JPEG without chroma
    // subsampling, so all of them fit; 16-bit PNGs of that size (256 MiB) and
    // zlib streams that inflate beyond their declared size do not. What is
    // left of 256 MiB holds the compressed bytes and the scaled copy.
    size_t max_bytes = size_t{224} << 20;
};

// Decodes PNG or JPEG bytes (recognised by their signature, never by a name)
// to RGBA, scaled down to `limits.max_side` when larger. The error says why
// it cannot. Any thread; decodes on several threads may run at once, each
// with its own budget.
std::expected<RgbaImage, ImageError> decode_image(const uint8_t* data, size_t size, const DecodeLimits& limits);

// decode_image with the default limits; an empty image on any failure. Any thread.
RgbaImage decode_png_or_jpeg(const uint8_t* data, size_t size);

}  // namespace tolvaren
