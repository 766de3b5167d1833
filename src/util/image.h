// Decoding of PNG and JPEG images to 8-bit RGBA.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvaren {

struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes, not premultiplied

    bool empty() const noexcept { return pixels.empty(); }
};

// Decodes PNG or JPEG bytes (recognised by their magic bytes) to RGBA; an
// empty image for any other content or a decoding failure. Any thread.
RgbaImage decode_png_or_jpeg(const uint8_t* data, size_t size);

}  // namespace tolvaren
