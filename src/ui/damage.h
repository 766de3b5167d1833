// What changed on screen from one frame to the next, found from ImGui's draw
// data, so that a frame which moves a spinner redraws the spinner's corner
// and not the whole window (software OpenGL pays for every pixel drawn).
#pragma once

#include <imgui.h>

#include <vector>

namespace tolvaren {

// A rectangle of framebuffer pixels, origin at the top left, x1 and y1
// exclusive.
struct PixelRect {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;

    bool empty() const { return x1 <= x0 || y1 <= y0; }
    long long area() const { return empty() ? 0 : static_cast<long long>(x1 - x0) * (y1 - y0); }
};

enum class Change { None, Part, Whole };

struct Damage {
    Change change = Change::Whole;
    PixelRect rect;  // for Change::Part: the pixels that may differ
};

// The draw data of the frame on screen, kept to compare the next one with.
class FrameRecord {
public:
    // Compares `frame` with the recorded frame and records `frame`. A pixel
    // outside the returned rectangle is drawn by the same triangles, in the
    // same order, with the same vertices, textures and clip rectangles in
    // both frames. The whole frame when there is no recorded frame, its size
    // or the number of draw lists changed, or a list's commands changed
    // their textures, clip rectangles or callbacks. UI thread, after
    // ImGui::Render and before anything modifies the draw data.
    Damage compare_and_record(const ImDrawData& frame);

    // Forgets the recorded frame: the next comparison gives Change::Whole.
    void clear() { valid_ = false; }

private:
    struct Command {
        ImVec4 clip;
        ImTextureID texture;
        unsigned vtx_offset;
        unsigned idx_offset;
        unsigned elem_count;
        bool callback;
    };
    struct List {
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
        std::vector<Command> commands;
    };

    bool valid_ = false;
    ImVec2 display_pos_{}, display_size_{}, scale_{};
    std::vector<List> lists_;
};

}  // namespace tolvaren
