// The content scale on Linux. Under X11 desktops publish it as the Xft.dpi
// resource (what `xrdb -query` lists; GNOME, KDE and Xfce set it from their
// scaling settings) and users force it with GDK_SCALE. libX11 is loaded by
// SDL at run time already; its resource lookup is found the same way, so
// the program needs no link to X11 of its own.
#include "platform/display_scale.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tolvaren::platform {

namespace {

// XGetDefault(display, program, option): the resource database of the
// display's connection (read from the root window when it was opened).
using GetDefault = char* (*)(void*, const char*, const char*);

GetDefault x_get_default() {
    static const GetDefault fn = [] {
        void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr) lib = dlopen("libX11.so.6", RTLD_LAZY);
        return lib != nullptr ? reinterpret_cast<GetDefault>(dlsym(lib, "XGetDefault")) : nullptr;
    }();
    return fn;
}

}  // namespace

float content_scale(void* native_window) {
    if (native_window == nullptr) return 1.0f;
    const char* xft_dpi = nullptr;
    if (GetDefault get = x_get_default()) xft_dpi = get(native_window, "Xft", "dpi");
    return content_scale_from(std::getenv("GDK_SCALE"), xft_dpi);
}

}  // namespace tolvaren::platform
