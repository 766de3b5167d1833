/*
 * Finds which part of the window must be redrawn by comparing a frame's ImGui draw data with a
 * stored copy of the frame before. Lists, commands and triangles are paired by position, and
 * whatever differs adds its clipped bounds, old and new, to one box in display coordinates. The
 * frame is then copied over the stored one, whatever the comparison found, so each call measures
 * against the call before it. Last, the box becomes a framebuffer pixel rectangle, or the answer
 * is that nothing or the whole window changed.
 */
#include "ui/damage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace tolvaren {

namespace {

// A bounding box in ImGui's display coordinates.
struct Box {
    // The inverted infinities make a new box empty, and the first box added replaces them through
    // min and max without a special case.
    float x0 = std::numeric_limits<float>::infinity();
    float y0 = std::numeric_limits<float>::infinity();
    float x1 = -std::numeric_limits<float>::infinity();
    float y1 = -std::numeric_limits<float>::infinity();

    // Strict comparisons, so a box of a single point is not empty; adding a point relies on this.
    bool empty() const { return x1 < x0 || y1 < y0; }
    void add(const Box& b) {
        if (b.empty()) return;
        x0 = std::min(x0, b.x0);
        y0 = std::min(y0, b.y0);
        x1 = std::max(x1, b.x1);
        y1 = std::max(y1, b.y1);
    }
    void add(ImVec2 p) { add(Box{p.x, p.y, p.x, p.y}); }
    Box clipped(const ImVec4& clip) const {
        // A box wholly outside the clip comes out inverted, which counts as empty, so add()
        // ignores it.
        return Box{std::max(x0, clip.x), std::max(y0, clip.y), std::min(x1, clip.z), std::min(y1, clip.w)};
    }
};

Box clip_box(const ImVec4& clip) { return Box{clip.x, clip.y, clip.z, clip.w}; }

// Compares position, texture coordinates and colour byte for byte. Floats that are equal but
// differ in their bits (0.0 and -0.0) count as a change, which only costs some extra redrawing.
bool same_vertex(const ImDrawVert& a, const ImDrawVert& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The three vertices of triangle `t` of a command, or nullptr when out of range.
struct Triangle {
    const ImDrawVert* v[3] = {nullptr, nullptr, nullptr};
    // One pointer speaks for all three, since triangle() returns either a full set or none.
    bool valid() const { return v[0] != nullptr; }
    Box box() const {
        Box b;
        for (const ImDrawVert* p : v) b.add(p->pos);
        return b;
    }
};

Triangle triangle(const ImDrawVert* vertices, size_t vertex_count, const ImDrawIdx* indices, size_t index_count,
                  unsigned vtx_offset, unsigned idx_offset, unsigned t) {
    Triangle tri;
    // With idx_offset 6 and t 2, first is 12, so indices 12 to 14 are read and index_count must be
    // at least 15.
    const size_t first = static_cast<size_t>(idx_offset) + 3u * t;
    if (first + 3 > index_count) return tri;
    for (int j = 0; j < 3; ++j) {
        // Indices count from the command's vtx_offset, not from the start of the list's vertices.
        const size_t at = static_cast<size_t>(indices[first + j]) + vtx_offset;
        if (at >= vertex_count) return Triangle{};
        tri.v[j] = &vertices[at];
    }
    return tri;
}

}  // namespace

Damage FrameRecord::compare_and_record(const ImDrawData& frame) {
    // Box coordinates from both frames are merged and converted with this frame's position and
    // scale, so these must match; the list count must too, as lists are paired by number.
    const bool comparable = valid_ && frame.DisplayPos.x == display_pos_.x && frame.DisplayPos.y == display_pos_.y &&
                            frame.DisplaySize.x == display_size_.x && frame.DisplaySize.y == display_size_.y &&
                            frame.FramebufferScale.x == scale_.x && frame.FramebufferScale.y == scale_.y &&
                            static_cast<size_t>(frame.CmdListsCount) == lists_.size();
    bool whole = !comparable;
    Box box;
    for (int n = 0; n < frame.CmdListsCount && !whole; ++n) {
        const List& old = lists_[static_cast<size_t>(n)];
        const ImDrawList& now = *frame.CmdLists[n];
        // Index offsets and element counts are left out of this test: a command that merely grew
        // or shrank is still compared triangle by triangle below.
        bool same_commands = old.commands.size() == static_cast<size_t>(now.CmdBuffer.Size);
        for (size_t k = 0; same_commands && k < old.commands.size(); ++k) {
            const Command& o = old.commands[k];
            const ImDrawCmd& c = now.CmdBuffer[static_cast<int>(k)];
            same_commands = std::memcmp(&o.clip, &c.ClipRect, sizeof o.clip) == 0 && o.texture == c.TextureId &&
                            o.vtx_offset == c.VtxOffset && o.callback == (c.UserCallback != nullptr);
        }
        if (!same_commands) {
            // Other textures, clips or callbacks: everything the list may
            // have drawn, in either frame.
            for (const Command& o : old.commands) box.add(clip_box(o.clip));
            for (const ImDrawCmd& c : now.CmdBuffer) box.add(clip_box(c.ClipRect));
            continue;
        }
        for (size_t k = 0; k < old.commands.size(); ++k) {
            const Command& o = old.commands[k];
            const ImDrawCmd& c = now.CmdBuffer[static_cast<int>(k)];
            if (o.callback) {
                // A callback changes the drawing state; the same one in both
                // frames changes it the same way, unless it moved in the list.
                if (o.idx_offset != c.IdxOffset) whole = true;
                continue;
            }
            // The larger count covers triangles that exist in one frame only. With 6 elements
            // before and 9 now, t runs to 2, and the last triangle adds only its new box.
            const unsigned triangles = std::max(o.elem_count, c.ElemCount) / 3;
            for (unsigned t = 0; t < triangles; ++t) {
                const Triangle before = t < o.elem_count / 3
                                            ? triangle(old.vertices.data(), old.vertices.size(), old.indices.data(),
                                                       old.indices.size(), o.vtx_offset, o.idx_offset, t)
                                            : Triangle{};
                const Triangle after =
                    t < c.ElemCount / 3 ? triangle(now.VtxBuffer.Data, static_cast<size_t>(now.VtxBuffer.Size),
                                                   now.IdxBuffer.Data, static_cast<size_t>(now.IdxBuffer.Size),
                                                   c.VtxOffset, c.IdxOffset, t)
                                        : Triangle{};
                // Triangles are matched by position in the command, so the same ones in another
                // order count as changed; where they overlap, order decides the pixels.
                if (before.valid() && after.valid() && same_vertex(*before.v[0], *after.v[0]) &&
                    same_vertex(*before.v[1], *after.v[1]) && same_vertex(*before.v[2], *after.v[2]))
                    continue;
                // An invalid triangle within its command's count had bad indices; one past the
                // count is merely absent and is no reason to redraw everything.
                if ((t < o.elem_count / 3 && !before.valid()) || (t < c.ElemCount / 3 && !after.valid())) {
                    whole = true;  // indices outside the vertices: trust nothing
                    break;
                }
                // The old place needs redrawing as well as the new one, or a moved shape would
                // leave its former image behind.
                if (before.valid()) box.add(before.box().clipped(o.clip));
                if (after.valid()) box.add(after.box().clipped(c.ClipRect));
            }
        }
    }

    // Record this frame.
    valid_ = true;
    // Recording has to come after the comparison, which reads these fields and lists_ as the
    // previous frame.
    display_pos_ = frame.DisplayPos;
    display_size_ = frame.DisplaySize;
    scale_ = frame.FramebufferScale;
    lists_.resize(static_cast<size_t>(frame.CmdListsCount));
    for (int n = 0; n < frame.CmdListsCount; ++n) {
        const ImDrawList& now = *frame.CmdLists[n];
        List& rec = lists_[static_cast<size_t>(n)];
        // The data is copied rather than pointed to, because ImGui reuses its draw lists for later
        // frames.
        rec.vertices.assign(now.VtxBuffer.Data, now.VtxBuffer.Data + now.VtxBuffer.Size);
        rec.indices.assign(now.IdxBuffer.Data, now.IdxBuffer.Data + now.IdxBuffer.Size);
        rec.commands.clear();
        for (const ImDrawCmd& c : now.CmdBuffer)
            rec.commands.push_back(
                Command{c.ClipRect, c.TextureId, c.VtxOffset, c.IdxOffset, c.ElemCount, c.UserCallback != nullptr});
    }

    if (whole) return Damage{Change::Whole, {}};
    if (box.empty()) return Damage{Change::None, {}};
    // To framebuffer pixels, with a pixel to spare on each side for
    // rasterisation's rounding.
    const int width = static_cast<int>(frame.DisplaySize.x * frame.FramebufferScale.x);
    const int height = static_cast<int>(frame.DisplaySize.y * frame.FramebufferScale.y);
    PixelRect rect;
    // Floor on the low edges and ceil on the high ones keep partly covered pixels. At scale 2 and
    // display position 0, a box from 10.5 to 20.25 gives 21 and 40.5, hence x0 = 20 and an
    // exclusive x1 = 42.
    rect.x0 = std::max(0, static_cast<int>(std::floor((box.x0 - frame.DisplayPos.x) * frame.FramebufferScale.x)) - 1);
    rect.y0 = std::max(0, static_cast<int>(std::floor((box.y0 - frame.DisplayPos.y) * frame.FramebufferScale.y)) - 1);
    rect.x1 = std::min(width, static_cast<int>(std::ceil((box.x1 - frame.DisplayPos.x) * frame.FramebufferScale.x)) + 1);
    rect.y1 = std::min(height, static_cast<int>(std::ceil((box.y1 - frame.DisplayPos.y) * frame.FramebufferScale.y)) + 1);
    // A change wholly outside the window ends up here, since clamping to the window inverts its
    // rectangle.
    if (rect.empty()) return Damage{Change::None, {}};
    // Past half the window, one whole redraw costs no more.
    if (rect.area() * 2 > static_cast<long long>(width) * height) return Damage{Change::Whole, {}};
    // Exactly half the window still counts as a part: in 1920 by 1080, that is up to 1,036,800
    // pixels.
    return Damage{Change::Part, rect};
}

}  // namespace tolvaren
