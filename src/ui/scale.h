// Sizes on screens of any pixel density. The screens are laid out in logical
// pixels (those of a 96-dpi, 100 % display) and drawn in physical ones: a
// length of n logical pixels takes dp(n) physical pixels, and text of n
// logical pixels is drawn with a font rasterised at dp(n). Rules and
// borders of one pixel stay one physical pixel at every scale. At scale 1
// the two are the same.
#pragma once

namespace tolvaren {

namespace detail {
inline float g_ui_scale = 1.0f;
}  // namespace detail

// Physical pixels per logical pixel; 1 until set_ui_scale says otherwise.
inline float ui_scale() noexcept { return detail::g_ui_scale; }

// Sets the scale the next frames are laid out at (values outside 0.5-4 are
// clamped to it). The font atlas follows at the next update_fonts. UI
// thread, between frames.
void set_ui_scale(float scale) noexcept;

// A logical length in physical pixels.
inline float dp(float logical) noexcept { return logical * detail::g_ui_scale; }

// A physical length in logical pixels.
inline float to_logical(float physical) noexcept { return physical / detail::g_ui_scale; }

}  // namespace tolvaren
