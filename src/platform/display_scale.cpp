/*
 * Turns the desktop's scaling settings, read as text, into a content scale. The resource text is
 * searched for its DPI entry, GDK_SCALE is weighed against such a DPI, and whichever counts goes
 * through the same rounding and limits. Nothing is kept between calls.
 */
#include "platform/display_scale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

namespace tolvaren::platform {

namespace {

// The whole text as a number (leading and trailing blanks allowed).
std::optional<double> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    std::string_view s(text);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use, so "96dpi" is refused by the end
    // check; it also accepts "inf" and "nan", which isfinite refuses.
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace

float scale_of_dpi(double dpi) {
    // Negated so that NaN gives 1 too.
    if (!(dpi > 0.0)) return 1.0f;
    // 120 dpi gives 10 eighths, so 1.25; 100 dpi gives 8.33, rounded to 8, so 1.
    const double steps = std::round(dpi / 96.0 * 8.0) / 8.0;
    return static_cast<float>(std::clamp(steps, 1.0, 4.0));
}

float content_scale_from(const char* gdk_scale, const char* xft_dpi) {
    // GDK_SCALE is the user's explicit word for every toolkit: it wins over
    // the resource (which desktops may set to the scaled DPI as well).
    if (const auto g = number(gdk_scale); g && *g >= 1.0 && *g == std::floor(*g)) return scale_of_dpi(*g * 96.0);
    // Also reached when GDK_SCALE is refused, as "1.5" or "0" are.
    if (const auto d = number(xft_dpi)) return scale_of_dpi(*d);
    return 1.0f;
}

std::optional<std::string> xft_dpi_of(std::string_view resources) {
    std::optional<std::string> out;
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!resources.empty()) {
        const size_t end = resources.find('\n');
        std::string_view line = resources.substr(0, end);
        resources = end == std::string_view::npos ? std::string_view() : resources.substr(end + 1);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!name.empty() && blank(name.front())) name.remove_prefix(1);
        while (!name.empty() && blank(name.back())) name.remove_suffix(1);
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        // Overwrites rather than returns, so a later line wins.
        if (name == "Xft.dpi") out = std::string(value);
    }
    return out;
}

}  // namespace tolvaren::platform
