/*
 * Runs the embedded icon bytes through the image decoder on each call.
 */
#include "ui/window_icon.h"

#include <cstddef>

namespace tolvaren {

extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

RgbaImage decode_window_icon() { return decode_png_or_jpeg(kIconPng, kIconPngSize); }

}  // namespace tolvaren
