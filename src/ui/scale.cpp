#include "ui/scale.h"

#include <algorithm>

namespace tolvaren {

void set_ui_scale(float scale) noexcept {
    // A scale no desktop sets (a broken setting, a division gone wrong)
    // would make the window unusable rather than sharp.
    detail::g_ui_scale = scale > 0.0f ? std::clamp(scale, 0.5f, 4.0f) : 1.0f;
}

}  // namespace tolvaren
