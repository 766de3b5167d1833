/*
 * Draws text and small controls straight into the ImGui window's draw list, while invisible ImGui
 * items reserve the space and take the pointer input. The widgets that paint read the cursor
 * position before submitting their item, since submitting moves the cursor, and then paint over
 * the rectangle just reserved. Their text goes through paint_text, and text_size prepares it the
 * same way so that the reserved width matches what is drawn. No widget state is kept here between
 * frames: the spinner takes its angle from ImGui's clock and the slider writes into the caller's
 * value.
 */
#include "ui/widgets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "ui/display_text.h"
#include "ui/fonts.h"
#include "ui/imgui_ext.h"
#include "ui/probe.h"
#include "ui/scale.h"
#include "ui/style.h"

namespace tolvaren {

// Counts UTF-8 lead bytes and cuts only at one, so no character is split. With n = 3, "abcd" sets
// cut to 2 at "c", passes the limit at "d" and gives "ab…", while "abc" comes back whole.
std::string truncate_chars(std::string_view text, size_t n) {
    size_t chars = 0;
    size_t cut = text.size();  // byte offset where character n - 1 begins
    for (size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (n > 0 && chars == n - 1) cut = i;
        if (++chars > n) break;  // too long: no need to count the rest
    }
    if (chars <= n) return std::string(text);
    if (n == 0) return {};
    return std::string(text.substr(0, cut)) + "…";
}

std::string duration_text(uint64_t seconds) {
    // The largest uint64_t gives 18 digits of minutes, so 32 bytes hold any result.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return buf;
}

namespace {
constexpr float kPi = 3.14159265358979f;
}  // namespace

void paint_text(ImDrawList* dl, float px, float x, float y, ImU32 colour, std::string_view text, Align align,
                ImFont* font, const ImVec4* clip) {
    if (text.empty()) return;
    if (font == nullptr) font = font_at(px);
    std::string_view visual = display_text(text);
    const float scale = px / font->FontSize;
    if (align == Align::Left) {
        // Only what is left of the clip edge needs glyphs and vertices (a
        // title may hold thousands of characters).
        const float right = std::min(dl->GetClipRectMax().x, clip != nullptr ? clip->z : FLT_MAX);
        // Dividing by scale turns the remaining screen pixels into the font's own units: 400 px at
        // scale 2 are 200 units. The returned length then cuts the text.
        visual = visual.substr(0, ensure_glyphs(font, visual, std::max(0.0f, (right - x) / scale)));
    } else {
        // These alignments need the full width before x is known, so the whole text is prepared
        // and measured.
        ensure_glyphs(font, visual);
        const float w = font->CalcTextSizeA(px, FLT_MAX, 0.0f, visual.data(), visual.data() + visual.size()).x;
        x -= align == Align::Right ? w : w * 0.5f;
    }
    dl->AddText(font, px, ImVec2(std::round(x), std::round(y - px * 0.5f)), colour, visual.data(),
                visual.data() + visual.size(), 0.0f, clip);
}

ImVec2 text_size(float px, std::string_view text, ImFont* font) {
    if (font == nullptr) font = font_at(px);
    const std::string_view visual = display_text(text);
    ensure_glyphs(font, visual);
    return font->CalcTextSizeA(px, FLT_MAX, 0.0f, visual.data(), visual.data() + visual.size());
}

void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

void hspace(float w, float h) {
    ImGui::Dummy(ImVec2(w, h));
    // Zero spacing keeps the gap at exactly w; the style's item spacing would otherwise be added.
    ImGui::SameLine(0.0f, 0.0f);
}

void row_text(float px, float row_height, ImU32 colour, std::string_view text, ImFont* font) {
    const ImVec2 size = text_size(px, text, font);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size.x, row_height));
    paint_text(ImGui::GetWindowDrawList(), px, pos.x, pos.y + row_height * 0.5f, colour, text, Align::Left, font);
    probe(text);
}

bool clickable_text(const char* id, float px, float row_height, ImU32 colour, std::string_view text) {
    const ImVec2 size = text_size(px, text);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // ImGui asserts on a button of zero width, which an empty text would give.
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(std::max(1.0f, size.x), row_height));
    if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    paint_text(ImGui::GetWindowDrawList(), px, pos.x, pos.y + row_height * 0.5f, colour, text);
    probe(text);
    return clicked;
}

bool icon_button(const char* id, std::string_view glyph, ImU32 colour, float px) {
    const float size = dp(26.0f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton(id, ImVec2(size, size));
    probe(glyph);
    // An item scrolled out of view skips the painting but still reports its click.
    if (!ImGui::IsItemVisible()) return clicked;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(pos.x + size * 0.5f, pos.y + size * 0.5f);
    if (ImGui::IsItemHovered()) dl->AddCircleFilled(c, dp(13.0f), palette::kSurface, 32);
    paint_text(dl, px, c.x, c.y, colour, glyph, Align::Centre);
    return clicked;
}

void spinner(float size, SpinnerPace pace) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // The 2 dp stroke is centred on the path, so drawing in by 1 dp keeps its outer edge inside
    // the square.
    const float radius = size * 0.5f - dp(1.0f);
    const ImVec2 c(pos.x + size * 0.5f, pos.y + size * 0.5f);
    float turn = 0.0f;  // of a whole turn
    if (pace == SpinnerPace::Smooth) {
        turn = static_cast<float>(std::fmod(ImGui::GetTime(), 1.0));
    } else {
        const double step = std::chrono::duration<double>(kSlowSpinnerStep).count();
        // Whole steps elapsed, modulo 8, give eighths of a turn: at 3.2 s with 0.5 s steps,
        // floor(6.4) = 6 gives 0.75. The modulo is taken in double, so a long uptime costs no
        // precision.
        turn = static_cast<float>(std::fmod(std::floor(ImGui::GetTime() / step), 8.0)) / 8.0f;
    }
    const float start = turn * 2.0f * kPi;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(c, radius, start, start + kPi * 4.0f / 3.0f, 24);
    dl->PathStroke(palette::kWhite, 0, dp(2.0f));
}

SliderResult slider(const char* id, float& value, float min, float max, float width, float height) {
    SliderResult r;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    width = std::max(1.0f, width);
    ImGui::InvisibleButton(id, ImVec2(width, height));
    const bool hovered = ImGui::IsItemHovered();
    const bool active = ImGui::IsItemActive();
    const float handle = height / 2.5f;  // handle radius
    // The handle's centre travels between these, so the handle at rest stays within the item.
    // Width 220 and height 20 give a radius of 8 and a travel of 204 px.
    const float left = pos.x + handle, right = pos.x + width - handle;
    const float range = max - min;
    if (active) {
        r.dragging = true;
        // The value follows the pointer's absolute position, so a press away from the handle makes
        // it jump there. An item too narrow for any travel yields min.
        const float t = right > left ? std::clamp((ImGui::GetIO().MousePos.x - left) / (right - left), 0.0f, 1.0f) : 0.0f;
        const float next = min + t * range;
        if (next != value) {
            value = next;
            r.changed = true;
        }
    }
    r.released = ImGui::IsItemDeactivated();

    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float cy = pos.y + height * 0.5f;
    // Half the rail's thickness, as it is applied both above and below cy.
    const float rail = std::max(dp(2.0f), std::round(std::min(width, height) / 8.0f));
    dl->AddRectFilled(ImVec2(pos.x, cy - rail), ImVec2(pos.x + width, cy + rail), palette::kSurface, dp(2.0f));
    // Only the drawn position is clamped; a value outside the range stays untouched until a drag.
    // An empty range puts the handle at the left.
    const float t = range > 0.0f ? std::clamp((value - min) / range, 0.0f, 1.0f) : 0.0f;
    const ImVec2 c(left + t * (right - left), cy);
    const WidgetLook look = active ? widget_look::kActive : hovered ? widget_look::kHovered : widget_look::kInactive;
    // A stroke of one pixel stays one physical pixel; wider ones scale.
    const float stroke = look.stroke_width > 1.0f ? dp(look.stroke_width) : look.stroke_width;
    dl->AddCircleFilled(c, handle + dp(look.expansion), look.fill, 24);
    dl->AddCircle(c, handle + dp(look.expansion), look.stroke_colour, 24, stroke);
    probe(id);
    return r;
}

}  // namespace tolvaren
