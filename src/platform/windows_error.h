// The system's own description of a Windows error code, for the Windows side
// of the platform layer.
#pragma once

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace tolvaren::platform {

// The message the system has for `code`, in UTF-8 (asked for in UTF-16, so
// that it reads right in any language of Windows), without its line break;
// "system error N" when there is none. Any thread.
std::string windows_error_text(DWORD code);

}  // namespace tolvaren::platform
