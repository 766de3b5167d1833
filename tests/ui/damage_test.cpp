// Partial redraws in a real OpenGL window (run under Xvfb): what changed
// between two frames is found from the draw data, and redrawing only that
// gives the same pixels as redrawing everything.
#include <SDL.h>
#include <SDL_opengl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ui/damage.h"
#include "ui/fonts.h"
#include "ui/renderer.h"
#include "ui/window.h"

using namespace tolvaren;

namespace {

constexpr int kWidth = 400, kHeight = 300;

struct Scene {
    float spinner_turn = 0.0f;  // of a whole turn
    std::string label = "status";
    bool popup = false;  // a second window on top
};

// Lays out and renders one frame of `scene`; returns ImGui's draw data.
ImDrawData* frame(const Scene& scene) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::Begin("scene", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushFont(font_at(14.0f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(ImVec2(20, 20), ImVec2(380, 120), IM_COL32(60, 90, 200, 255), 8.0f);
    // Text as the program draws it: its glyphs made sure of, then drawn.
    auto text = [](const std::string& s) {
        ensure_glyphs(ImGui::GetFont(), s);
        ImGui::TextUnformatted(s.c_str());
    };
    for (int i = 0; i < 5; ++i) text("a line of text that stays where it is, " + std::to_string(i));
    ImGui::SetCursorScreenPos(ImVec2(40, 250));
    text(scene.label);
    // A spinner in the bottom right corner, under a translucent veil drawn after it.
    const ImVec2 c(360, 260);
    const float a = scene.spinner_turn * 6.2831853f;
    dl->PathArcTo(c, 12.0f, a, a + 4.18879f, 24);
    dl->PathStroke(IM_COL32(255, 255, 255, 255), 0, 2.0f);
    dl->AddRectFilled(ImVec2(330, 230), ImVec2(390, 290), IM_COL32(255, 0, 0, 90));
    ImGui::PopFont();
    ImGui::End();
    if (scene.popup) {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(120, 60));
        ImGui::Begin("popup", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::TextUnformatted("on top");
        ImGui::End();
    }
    ImGui::Render();
    return ImGui::GetDrawData();
}

std::vector<uint8_t> back_buffer() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    return pixels;
}

}  // namespace

// SDL started, tried again for a moment when the display is not available yet
// (frame_loop_test.cpp).
std::unique_ptr<SdlSession> start_sdl();

namespace {

class Damage_ : public ::testing::Test {
protected:
    void SetUp() override {
        sdl_ = start_sdl();
        ASSERT_EQ(sdl_->error(), "");
        auto window = MainWindow::create(WindowOptions{"damage test", kWidth, kHeight, 100, 100});
        ASSERT_TRUE(window) << window.error();
        window_.emplace(std::move(*window));
        setup_fonts();
        // Glyphs are added as they are first drawn: two frames settle the atlas.
        for (int i = 0; i < 2; ++i) {
            frame(Scene{0.0f, "status 0123456789 and more", true});
            update_fonts();
            sync_font_texture();
        }
    }
    void TearDown() override {
        release_frame_target();
        shutdown_fonts();
    }

    // Draws `before` whole, then `after` as the record says; returns the
    // damage and the pixels of `after` so drawn.
    std::pair<Damage, std::vector<uint8_t>> draw_pair(const Scene& before, const Scene& after) {
        FrameRecord record;
        ImDrawData* dd = frame(before);
        record.compare_and_record(*dd);
        // Drawn whole, into the offscreen copy a partial frame draws over.
        present_frame(dd, Damage{Change::Part, PixelRect{0, 0, kWidth, kHeight}});
        dd = frame(after);
        const Damage damage = record.compare_and_record(*dd);
        present_frame(dd, damage);
        return {damage, back_buffer()};
    }

    std::vector<uint8_t> draw_whole(const Scene& scene) {
        present_frame(frame(scene), Damage{Change::Whole, {}});
        return back_buffer();
    }

    std::unique_ptr<SdlSession> sdl_;
    std::optional<MainWindow> window_;
};

}  // namespace

TEST_F(Damage_, ATurnOfTheSpinnerRedrawsItsCornerOnlyAndMatchesAWholeRedraw) {
    const Scene before{0.0f, "status"}, after{0.125f, "status"};
    auto [damage, pixels] = draw_pair(before, after);
    ASSERT_EQ(damage.change, Change::Part);
    // Inside the veil's square (with a pixel to spare), far from the text.
    EXPECT_GE(damage.rect.x0, 320);
    EXPECT_GE(damage.rect.y0, 220);
    EXPECT_LE(damage.rect.x1, kWidth);
    EXPECT_LE(damage.rect.y1, kHeight);
    EXPECT_LT(damage.rect.area(), kWidth * kHeight / 20);
    EXPECT_EQ(pixels, draw_whole(after));
}

TEST_F(Damage_, ChangesAcrossTheFrameAreDrawnRight) {
    struct Case {
        const char* what;
        Scene before, after;
        Change expected;
    };
    const std::vector<Case> cases = {
        // A longer label shifts every vertex after it in the list.
        {"label grows", {0.0f, "status"}, {0.0f, "status 0123456789"}, Change::Part},
        {"label shrinks", {0.0f, "status 0123456789 and more"}, {0.25f, "st"}, Change::Part},
        {"window opens", {0.0f, "status"}, {0.0f, "status", true}, Change::Whole},
        {"nothing", {0.5f, "status"}, {0.5f, "status"}, Change::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [damage, pixels] = draw_pair(c.before, c.after);
        EXPECT_EQ(damage.change, c.expected);
        if (damage.change != Change::None) { EXPECT_EQ(pixels, draw_whole(c.after)); }
    }
}

namespace {

// Opaque fills of every kind the renderer may clear instead of drawing, and
// of the kinds it must draw, in an order where each overlaps what came
// before.
ImDrawData* fills_frame() {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, kHeight));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(17, 17, 17, 255));
    ImGui::Begin("fills", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PopStyleColor();
    ImGui::PushFont(font_at(14.0f));
    ImDrawList* dl = ImGui::GetWindowDrawList();
    auto text = [](const std::string& s) {
        ensure_glyphs(ImGui::GetFont(), s);
        ImGui::TextUnformatted(s.c_str());
    };
    for (int i = 0; i < 6; ++i) text("text under and beside the fills, line " + std::to_string(i));
    // On pixel corners, over the text: cleared.
    dl->AddRectFilled(ImVec2(10, 20), ImVec2(210, 60), IM_COL32(40, 120, 90, 255));
    // Off pixel corners: drawn, with its edge pixels covered in part.
    dl->AddRectFilled(ImVec2(220.3f, 10.6f), ImVec2(390.7f, 70.2f), IM_COL32(200, 60, 60, 255));
    // Reaching past its clip rectangle: cleared within it only.
    dl->PushClipRect(ImVec2(30, 120), ImVec2(170.5f, 200.5f), true);
    dl->AddRectFilled(ImVec2(0, 100), ImVec2(300, 260), IM_COL32(30, 60, 200, 255));
    dl->PopClipRect();
    // Translucent over the cleared fill: drawn after it, blended over it.
    dl->AddRectFilled(ImVec2(100, 140), ImVec2(260, 230), IM_COL32(255, 255, 255, 100));
    // Rounded, and too small: drawn.
    dl->AddRectFilled(ImVec2(280, 120), ImVec2(390, 200), IM_COL32(250, 200, 40, 255), 10.0f);
    dl->AddRectFilled(ImVec2(300, 240), ImVec2(310, 250), IM_COL32(250, 250, 250, 255));
    ImGui::SetCursorScreenPos(ImVec2(20, 270));
    text("text over everything");
    ImGui::PopFont();
    ImGui::End();
    ImGui::Render();
    return ImGui::GetDrawData();
}

}  // namespace

TEST_F(Damage_, OpaqueFillsClearedGiveThePixelsOfThemDrawn) {
    for (int i = 0; i < 2; ++i) {  // the new glyphs settle in the atlas
        fills_frame();
        update_fonts();
        sync_font_texture();
    }
    EXPECT_EQ(clear_opaque_fills(fills_frame()), 3u);  // the window's fill, the one over the text, the clipped one

    auto drawn = [](FillClears clears) {
        glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        render_frame(fills_frame(), clears);
        return back_buffer();
    };
    const std::vector<uint8_t> cleared = drawn(FillClears::On);
    const std::vector<uint8_t> shaded = drawn(FillClears::Off);
    ASSERT_EQ(cleared.size(), shaded.size());
    size_t differ = 0;
    for (size_t i = 0; i < cleared.size(); ++i) differ += cleared[i] != shaded[i];
    EXPECT_EQ(differ, 0u);
    // The clipped fill stopped at its clip: the pixel left of it shows the
    // window's fill (rows from the bottom in the read-back).
    auto at = [&](int x, int y) { return &cleared[(static_cast<size_t>(kHeight - 1 - y) * kWidth + x) * 4]; };
    EXPECT_EQ(at(29, 150)[0], 17);
    EXPECT_EQ(at(30, 150)[2], 200);
}
