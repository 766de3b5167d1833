// The real frame loop in a real window (run under Xvfb): a worker's message
// reaches the screen in the next frame, not after the loop's sleep.
#include "ui/frame_loop.h"

#include <SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ui/fonts.h"
#include "ui/window.h"
#include "util/channel.h"

using namespace tolvaren;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SDL started again right after an earlier session of the same program ended
// can find the X display unavailable for a moment ("x11 not available"); it
// is tried again for up to a second.
std::unique_ptr<SdlSession> start_sdl() {
    auto session = std::make_unique<SdlSession>();
    for (int i = 0; i < 20 && !session->error().empty(); ++i) {
        session.reset();
        std::this_thread::sleep_for(50ms);
        session = std::make_unique<SdlSession>();
    }
    return session;
}

TEST(FrameLoop, AWorkersMessageWakesTheLoopAtOnce) {
    const auto sdl = start_sdl();
    ASSERT_EQ(sdl->error(), "");
    auto window = MainWindow::create(WindowOptions{"frame loop test", 400, 300, 200, 200});
    ASSERT_TRUE(window) << window.error();
    setup_fonts();

    auto [tx, rx] = make_channel<Clock::time_point>(frame_waker());
    std::vector<std::chrono::milliseconds> delays;  // send to the frame that took the message
    int frames = 0;
    FrameHooks hooks;
    hooks.update = [&] {
        ++frames;
        ImGui::Begin("w");
        ImGui::Text("frames %d", frames);
        ImGui::End();
        for (auto r = rx.try_recv(); r.has_value(); r = rx.try_recv())
            delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - r.value()));
    };
    // Nothing on screen moves: the loop would sleep for up to 10 s.
    hooks.next_frame_within = [] { return 10s; };
    hooks.max_sleep = 10s;

    std::thread worker([tx = std::move(tx)] {
        for (int i = 0; i < 3; ++i) {
            std::this_thread::sleep_for(300ms);  // the loop is asleep by now
            tx.send(Clock::now());
        }
        std::this_thread::sleep_for(300ms);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    });
    const auto start = Clock::now();
    run_frame_loop(window->sdl(), hooks);
    worker.join();
    shutdown_fonts();

    ASSERT_EQ(delays.size(), 3u);
    for (auto d : delays) EXPECT_LT(d, 2s) << "a message waited for the loop's sleep";
    EXPECT_LT(Clock::now() - start, 5s);
    // Idle stays idle: a few frames per message (input settling), not a frame every 16 ms.
    EXPECT_LT(frames, 40);
}

TEST(FrameLoop, KeysTappedBetweenFramesAreSeenWithTheirTextAndTheProgramCanCloseTheWindow) {
    const auto sdl = start_sdl();
    ASSERT_EQ(sdl->error(), "");
    auto window = MainWindow::create(WindowOptions{"frame loop test", 400, 300, 200, 200});
    ASSERT_TRUE(window) << window.error();
    setup_fonts();

    // Three taps of a media key, each down and up before the first frame (a
    // busy frame, a tool typing): each must reach a frame as a press.
    for (int i = 0; i < 3; ++i) {
        for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
            SDL_Event e{};
            e.type = type;
            e.key.keysym.scancode = SDL_SCANCODE_AUDIONEXT;
            e.key.keysym.sym = SDLK_AUDIONEXT;
            e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
            ASSERT_EQ(SDL_PushEvent(&e), 1);
        }
    }
    // Two typed letters: a key press with its text right behind it. The text
    // is seen in the frame of the press, not one frame later.
    for (int i = 0; i < 2; ++i) {
        SDL_Event down{};
        down.type = SDL_KEYDOWN;
        down.key.keysym.scancode = SDL_SCANCODE_A;
        down.key.keysym.sym = SDLK_a;
        down.key.state = SDL_PRESSED;
        SDL_Event text{};
        text.type = SDL_TEXTINPUT;
        text.text.text[0] = 'a';
        SDL_Event up = down;
        up.type = SDL_KEYUP;
        up.key.state = SDL_RELEASED;
        for (SDL_Event* e : {&down, &text, &up}) ASSERT_EQ(SDL_PushEvent(e), 1);
    }
    int frames = 0;
    int presses = 0;
    int typed_with_press = 0;
    FrameHooks hooks;
    hooks.update = [&] {
        ++frames;
        if (ImGui::IsKeyPressed(SDL_SCANCODE_AUDIONEXT, false)) ++presses;
        const ImVector<ImWchar>& typed = ImGui::GetIO().InputQueueCharacters;
        if (ImGui::IsKeyPressed(SDL_SCANCODE_A, false) && typed.Size == 1 && typed[0] == 'a') ++typed_with_press;
        ImGui::Begin("w");
        ImGui::Text("frames %d", frames);
        ImGui::End();
    };
    hooks.next_frame_within = [] { return 10ms; };
    // A raise request is harmless; a close request ends the loop after that frame.
    hooks.take_window_requests = [&] { return WindowRequests{frames == 2, frames == 20}; };
    const auto start = Clock::now();
    run_frame_loop(window->sdl(), hooks);
    shutdown_fonts();

    EXPECT_EQ(presses, 3);
    EXPECT_EQ(typed_with_press, 2);
    EXPECT_EQ(frames, 20);
    EXPECT_LT(Clock::now() - start, 5s);
}
