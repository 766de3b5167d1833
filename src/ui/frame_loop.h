// The window's frame loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

struct SDL_Window;

namespace tolvaren {

// What the program asks of its window; the loop takes them after each frame.
struct WindowRequests {
    bool raise = false;  // bring the window to the front (restored when minimised)
    bool close = false;  // close it, as its close button does
};

// What the loop asks of the program it draws.
struct FrameHooks {
    // Lays out one frame; called between ImGui::NewFrame and ImGui::Render.
    std::function<void()> update;
    // The longest the loop may sleep before the next frame when no input or
    // wake-up arrives: short while something on screen moves by itself or
    // work waits for the next frame, up to the 250-ms rhythm otherwise.
    std::function<std::chrono::milliseconds()> next_frame_within;
    // The longest sleep between frames whatever the hooks say.
    std::chrono::milliseconds max_sleep{250};
    // Takes (clears) the program's window requests; optional.
    std::function<WindowRequests()> take_window_requests;
    // A file or folder dropped onto the window from the file manager, one
    // call per path; optional (without it drops are ignored). Dropped text
    // is ignored.
    std::function<void(std::filesystem::path)> dropped;
    // Called once, right after the first frame went to the screen: for work
    // that must not delay it; optional.
    std::function<void()> first_frame_shown;
    // Work done between frames, a slice of a few milliseconds per call;
    // returns whether it found any. While it does, frames come every
    // kBusyFrameInterval, unless input asks for one sooner: a wake-up then
    // brings the work, not a frame. So a long import stores what it reads
    // instead of drawing each step (software GL spends more on a frame than
    // a slice stores). Optional.
    std::function<bool()> between_frames;
};

// How often frames come while there is work between frames.
inline constexpr std::chrono::milliseconds kBusyFrameInterval{100};

// Draws frames until the window is closed (or the program asks it closed).
// Answers input in the very next frame and otherwise sleeps until input, a
// wake-up (frame_waker) or the hooks' deadline. Rebuilds the font texture
// between frames when new characters arrived. UI thread.
void run_frame_loop(SDL_Window* window, const FrameHooks& hooks);

// A function any thread may call to make the loop draw its next frame at
// once (it posts an SDL event; calls made while one is pending add nothing).
// SDL must be initialised.
std::function<void()> frame_waker();

// Whether the pointer is over the window in this frame. While a button is
// held ImGui keeps a position outside the window valid (the pointer is
// captured), so "outside" is told apart here. True when no window loop runs
// (headless frames).
bool pointer_in_window();

}  // namespace tolvaren
