// The window's frame loop.
#pragma once

struct SDL_Window;

namespace tolvaren {

class App;

// Draws frames until the window is closed. Answers input in the very next
// frame, draws continuously while something animates, and otherwise sleeps
// until input arrives or 250 ms pass. UI thread.
void run_frame_loop(SDL_Window* window, App& app);

}  // namespace tolvaren
