// The content scale on Windows: the DPI of the monitor a window is on. The
// process declares itself per-monitor DPI aware as the window system starts
// (ui/window.cpp); otherwise every answer here is 96 and Windows stretches
// the window's pixels instead.
#include "platform/display_scale.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace tolvaren::platform {

float content_scale(void* native_window) {
    // Windows 10 1607 and later; looked up so that older systems run on the
    // system-wide DPI.
    using DpiForWindow = UINT(WINAPI*)(HWND);
    static const auto dpi_for_window = reinterpret_cast<DpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    UINT dpi = 0;
    if (dpi_for_window != nullptr && native_window != nullptr) dpi = dpi_for_window(static_cast<HWND>(native_window));
    if (dpi == 0) {
        if (HDC screen = GetDC(nullptr)) {
            dpi = static_cast<UINT>(GetDeviceCaps(screen, LOGPIXELSX));
            ReleaseDC(nullptr, screen);
        }
    }
    return scale_of_dpi(static_cast<double>(dpi));
}

}  // namespace tolvaren::platform
