// The few operating-system facilities the program needs, one implementation
// per platform (linux.cpp, windows.cpp).
#pragma once

#include <filesystem>
#include <optional>

namespace tolvaren::platform {

// The per-user folder that holds application data: the roaming application-data
// folder on Windows; $XDG_DATA_HOME, else ~/.local/share on Linux. "." when
// none can be found.
std::filesystem::path data_base_dir();

// data_base_dir() joined with "tolvaren".
std::filesystem::path data_dir();

// Names the calling thread (shown by debuggers and `top -H`). Best effort.
void set_thread_name(const char* name) noexcept;

// Shows the desktop's choose-a-folder dialog without an owner window and blocks
// until it closes. Returns the chosen folder, or nothing when the user
// cancelled or no dialog could be shown. Runs on the "folder-dialog" thread.
std::optional<std::filesystem::path> pick_folder();

}  // namespace tolvaren::platform
