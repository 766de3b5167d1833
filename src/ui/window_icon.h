// The window icon, decoded from the PNG embedded at build time.
#pragma once

#include "cover/image.h"

namespace tolvaren {

// The embedded icon as RGBA; an empty image when it cannot be decoded.
RgbaImage decode_window_icon();

}  // namespace tolvaren
