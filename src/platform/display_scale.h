// How large the desktop asks windows to draw their contents: its content
// scale, 1 at 100 % (96 dpi), 1.25 at 125 %, 1.5 at 150 % (144 dpi).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvaren::platform {

// The content scale for a window, given the window system's handle of it:
// on Windows its HWND (the DPI of the monitor it is on; the process must be
// per-monitor DPI aware, or Windows answers 96 and stretches the window
// itself); on Linux the X11 Display* it was made on (GDK_SCALE when set to
// a whole number, else the Xft.dpi resource over 96). Null on Linux (no X11:
// Wayland measures windows in points and says the density itself) gives 1;
// on Windows, the system's DPI. Never below 1, in steps of 1/8; 1 when
// nothing says otherwise. UI thread.
float content_scale(void* native_window);

// The scale of a DPI: dpi / 96 to the nearest 1/8, at least 1 (a desktop
// set below 96 dpi keeps the sizes it was designed at) and at most 4. 1 for
// 0 or less (unknown).
float scale_of_dpi(double dpi);

// The Linux rule from its two inputs: GDK_SCALE's and the Xft.dpi
// resource's texts, null when unset. A value that is not a number (or not a
// whole one, for GDK_SCALE) counts as unset.
float content_scale_from(const char* gdk_scale, const char* xft_dpi);

// The value of the Xft.dpi resource in an X resource database's text (as
// `xrdb -query` prints it: "name:<blanks>value" lines); the last one given
// counts. None when it has no such line.
std::optional<std::string> xft_dpi_of(std::string_view resources);

}  // namespace tolvaren::platform
