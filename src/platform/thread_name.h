// Naming threads for debuggers and process monitors.
#pragma once

namespace tolvaren::platform {

// Names the calling thread (shown by debuggers and `top -H`). Best effort.
void set_thread_name(const char* name) noexcept;

}  // namespace tolvaren::platform
