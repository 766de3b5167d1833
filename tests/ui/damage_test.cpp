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
