// Where the program keeps its data.
#pragma once

#include <filesystem>

namespace tolvaren::platform {

// The per-user folder that holds application data: the roaming application-data
// folder on Windows; $XDG_DATA_HOME, else ~/.local/share on Linux. "." when
// none can be found.
std::filesystem::path data_base_dir();

// data_base_dir() joined with "tolvaren".
std::filesystem::path data_dir();

}  // namespace tolvaren::platform
