// The desktop's choose-a-folder dialog.
#pragma once

#include <filesystem>
#include <optional>

namespace tolvaren::platform {

// Shows the desktop's choose-a-folder dialog without an owner window and blocks
// until it closes. Returns the chosen folder, or nothing when the user
// cancelled or no dialog could be shown. Runs on the "folder-dialog" thread.
std::optional<std::filesystem::path> pick_folder();

}  // namespace tolvaren::platform
