#include "ui/frame_loop.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "platform/path_text.h"
#include "ui/damage.h"
#include "ui/fonts.h"
#include "ui/renderer.h"
#include "ui/window.h"

namespace tolvaren {

namespace {

// Frames drawn after each input event: ImGui needs a couple of frames to
// settle hover and active states after a change.
constexpr int kFramesAfterInput = 3;
constexpr Uint32 kAnimationWaitMs = 16;
// A blinking text cursor changes every 0.4 s at the earliest; 100 ms keeps it on time.
constexpr Uint32 kTextInputWaitMs = 100;

// The SDL event type of a wake-up; registered once.
Uint32 wake_event_type() {
    static const Uint32 type = SDL_RegisterEvents(1);
    return type;
}

bool g_pointer_in_window = true;
// A wake-up event is queued and not yet taken by the loop.
std::atomic<bool> g_wake_pending{false};

// Brings the window to the front, out of the task bar first when minimised.
void raise_window(SDL_Window* window) {
    if (SDL_GetWindowFlags(window) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(window);
    SDL_RaiseWindow(window);
}

// Handles one event; returns false when the window should close.
bool handle(const SDL_Event& e, SDL_Window* window, const FrameHooks& hooks) {
    if (e.type == SDL_DROPFILE || e.type == SDL_DROPTEXT) {
        // SDL gives the path as UTF-8 (on Linux, the file name's own bytes).
        if (e.type == SDL_DROPFILE && e.drop.file != nullptr && hooks.dropped)
            hooks.dropped(std::filesystem::path(platform::path_from_bytes(e.drop.file)));
        SDL_free(e.drop.file);
        return true;
    }
    ImGui_ImplSDL2_ProcessEvent(&e);
    if (e.type == SDL_QUIT) return false;
    if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
        e.window.windowID == SDL_GetWindowID(window))
        return false;
    return true;
}

// Window events after which the display scale may differ: the window moved
// (perhaps to another monitor), changed size or was shown.
bool may_change_scale(const SDL_Event& e, SDL_Window* window) {
    if (e.type != SDL_WINDOWEVENT || e.window.windowID != SDL_GetWindowID(window)) return false;
    switch (e.window.event) {
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_MOVED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_DISPLAY_CHANGED: return true;
        default: return false;
    }
}

bool is_transition(const SDL_Event& e) {
    switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
        case SDL_KEYDOWN:
        case SDL_KEYUP: return true;
        default: return false;
    }
}

// Whether an event other than a wake-up waits in SDL's queue. The wake-ups
// ahead of it are taken: the work between frames takes what they announce.
bool input_waiting(Uint32 wake_type) {
    SDL_PumpEvents();
    SDL_Event next;
    while (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        if (next.type != wake_type) return true;
        SDL_PeepEvents(&next, 1, SDL_GETEVENT, wake_type, wake_type);
        g_wake_pending = false;
    }
    return false;
}

// Whether the event waiting first in SDL's queue is text typed; if so it is
// taken into `e`.
bool next_is_text(SDL_Event& e) {
    SDL_Event next;
    if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) != 1 || next.type != SDL_TEXTINPUT)
        return false;
    return SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_TEXTINPUT, SDL_TEXTINPUT) == 1;
}

}  // namespace

std::function<void()> frame_waker() {
    const Uint32 type = wake_event_type();
    return [type] {
        if (g_wake_pending.exchange(true)) return;
        SDL_Event e{};
        e.type = type;
        if (SDL_PushEvent(&e) != 1) g_wake_pending = false;
    };
}

bool pointer_in_window() { return g_pointer_in_window; }

void run_frame_loop(SDL_Window* window, const FrameHooks& hooks) {
    const Uint32 wake_type = wake_event_type();
    sync_font_texture();
    int eager_frames = kFramesAfterInput;
    bool open = true;
    // The frame on screen: a frame drawing the same is not drawn again (software
    // GL spends milliseconds on every full-window redraw), one that changes a
    // corner redraws that corner.
    FrameRecord shown;
    bool stale = true;  // the screen must be redrawn whole, whatever changed
    bool redrawing_for_glyphs = false;
    bool first_shown = false;
    using Clock = std::chrono::steady_clock;
    auto last_frame = Clock::now();  // when the last frame was laid out
    bool busy = false;               // work was found between frames since then
    auto until_busy_frame = [&] {
        const auto left = kBusyFrameInterval - (Clock::now() - last_frame);
        return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    };
    while (open) {
        // Between frames, while input settles on no frame: slices of work
        // until the next frame is due or input arrives.
        if (hooks.between_frames && eager_frames == 0) {
            while (until_busy_frame() > 0 && !input_waiting(wake_type) && hooks.between_frames()) busy = true;
        }
        const ImGuiIO& io = ImGui::GetIO();
        const auto within = hooks.next_frame_within ? hooks.next_frame_within() : hooks.max_sleep;
        Uint32 wait = static_cast<Uint32>(std::clamp<long long>(within.count(), 0, hooks.max_sleep.count()));
        if (ImGui::IsMouseDragging(ImGuiMouseButton_Left)) wait = std::min(wait, kAnimationWaitMs);
        if (io.WantTextInput) wait = std::min(wait, kTextInputWaitMs);
        if (eager_frames > 0) wait = 0;
        if (busy) wait = std::min(wait, static_cast<Uint32>(until_busy_frame()));

        SDL_Event e;
        bool got = wait == 0 ? SDL_PollEvent(&e) != 0 : SDL_WaitEventTimeout(&e, static_cast<int>(wait)) != 0;
        bool input = false;
        while (got && open) {
            // A wake-up only asks for this frame; input also settles over the
            // next few. The wake-up is taken before the frame drains the
            // channels, so a message sent after this point wakes again.
            if (e.type == wake_type) {
                g_wake_pending = false;
            } else {
                input = true;
                open = handle(e, window, hooks);
                if (may_change_scale(e, window)) follow_display_scale(window);
                // ImGui sees buttons and keys as their state at each frame: a
                // press and its release in one frame would be one click at
                // most (a quick double click would be lost on a slow frame).
                // Each change of a button or key gets a frame of its own; the
                // events after it wait in SDL's queue for the next one. The
                // text a key press types comes right behind it and joins its
                // frame, so a typed character shows a frame sooner.
                if (is_transition(e)) {
                    if (e.type == SDL_KEYDOWN && next_is_text(e)) open = handle(e, window, hooks);
                    break;
                }
            }
            got = open && SDL_PollEvent(&e) != 0;
        }
        if (!open) break;
        // Only wake-ups (or nothing) while work goes on: back to the work
        // until the frame is due.
        if (!input && busy && until_busy_frame() > 0) continue;
        if (input) eager_frames = kFramesAfterInput;
        else if (eager_frames > 0) --eager_frames;

        // The last frame found the font atlas full: room is made now, and
        // the same draw commands may sample different glyphs.
        if (update_fonts()) stale = true;
        // Any window event (expose, resize, input) redraws for sure.
        if (input) stale = true;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        // The screens are laid out in physical pixels (ui/scale.h). Where SDL
        // measures the window in points (Wayland), its sizes and the pointer
        // are taken to pixels here.
        ImGuiIO& frame_io = ImGui::GetIO();
        const ImVec2 to_pixels = frame_io.DisplayFramebufferScale;
        frame_io.DisplaySize = ImVec2(frame_io.DisplaySize.x * to_pixels.x, frame_io.DisplaySize.y * to_pixels.y);
        frame_io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
        if (ImGui::IsMousePosValid(&frame_io.MousePos))
            frame_io.MousePos = ImVec2(frame_io.MousePos.x * to_pixels.x, frame_io.MousePos.y * to_pixels.y);
        // While the pointer is over the window, SDL's window-relative position
        // (from the window's own motion events) is exact. The backend derives
        // it from the global pointer and the window's position instead, which
        // is wrong wherever the window position SDL knows is stale, such as
        // under an X server without a window manager. Outside the window (a
        // drag that left it) the backend's value stays.
        if (SDL_GetMouseFocus() == window) {
            int x = 0, y = 0;
            SDL_GetMouseState(&x, &y);
            frame_io.MousePos = ImVec2(static_cast<float>(x) * to_pixels.x, static_cast<float>(y) * to_pixels.y);
        }
        {
            const ImVec2 p = frame_io.MousePos;
            g_pointer_in_window = SDL_GetMouseFocus() == window && ImGui::IsMousePosValid(&p) && p.x >= 0.0f &&
                                  p.y >= 0.0f && p.x < frame_io.DisplaySize.x && p.y < frame_io.DisplaySize.y;
        }
        ImGui::NewFrame();
        hooks.update();
        ImGui::Render();
        last_frame = Clock::now();
        busy = false;
        if (hooks.take_window_requests) {
            const WindowRequests requests = hooks.take_window_requests();
            if (requests.close) break;
            if (requests.raise) raise_window(window);
        }
        // A frame that found no room for a glyph drew it blank: it is drawn
        // again at once, after update_fonts made room, instead of shown (once:
        // a frame that needs more than a whole atlas is shown as it is).
        if (fonts_lacked_room() && !redrawing_for_glyphs) {
            redrawing_for_glyphs = true;
            eager_frames = std::max(eager_frames, 1);
            continue;
        }
        redrawing_for_glyphs = false;
        // Glyphs added during the frame, or a picture that changed: the same
        // draw commands now draw other pixels.
        if (sync_font_texture()) stale = true;
        if (take_texture_changes()) stale = true;
        Damage damage = shown.compare_and_record(*ImGui::GetDrawData());
        if (stale) damage = Damage{Change::Whole, {}};
        if (damage.change == Change::None) continue;
        stale = false;
        present_frame(ImGui::GetDrawData(), damage);
        SDL_GL_SwapWindow(window);
        if (!first_shown && hooks.first_frame_shown) hooks.first_frame_shown();
        first_shown = true;
    }
    release_frame_target();
    release_font_texture();
}

}  // namespace tolvaren
