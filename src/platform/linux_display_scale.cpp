// The content scale on Linux. Under X11 desktops publish it as the Xft.dpi
// resource (what `xrdb -query` lists: the root window's RESOURCE_MANAGER
// property, which GNOME, KDE and Xfce set from their scaling settings) and
// users force it with GDK_SCALE. The property is read afresh each time, so
// a changed setting is seen without a restart. libX11 is loaded by SDL at
// run time already; its functions are found the same way, so the program
// needs no link to X11 of its own.
#include "platform/display_scale.h"

#include <dlfcn.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tolvaren::platform {

namespace {

// The few libX11 entry points used, with X11's types as plain integers.
struct X11 {
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using DefaultRootWindow = unsigned long (*)(void*);
    using GetWindowProperty = int (*)(void*, unsigned long, unsigned long, long, long, int, unsigned long,
                                      unsigned long*, int*, unsigned long*, unsigned long*, unsigned char**);
    using Free = int (*)(void*);
    InternAtom intern_atom = nullptr;
    DefaultRootWindow default_root_window = nullptr;
    GetWindowProperty get_window_property = nullptr;
    Free free = nullptr;
    bool ok() const { return intern_atom && default_root_window && get_window_property && free; }
};

template <typename F>
F symbol(void* lib, const char* name) {
    return reinterpret_cast<F>(dlsym(lib, name));
}

const X11& x11() {
    static const X11 api = [] {
        X11 a;
        void* lib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
        if (lib == nullptr) lib = dlopen("libX11.so.6", RTLD_LAZY);
        if (lib == nullptr) return a;
        a.intern_atom = symbol<X11::InternAtom>(lib, "XInternAtom");
        a.default_root_window = symbol<X11::DefaultRootWindow>(lib, "XDefaultRootWindow");
        a.get_window_property = symbol<X11::GetWindowProperty>(lib, "XGetWindowProperty");
        a.free = symbol<X11::Free>(lib, "XFree");
        return a;
    }();
    return api;
}

// The root window's RESOURCE_MANAGER text as it is now; none when unset.
std::optional<std::string> resource_text(void* display) {
    const X11& x = x11();
    if (!x.ok()) return std::nullopt;
    constexpr unsigned long kString = 31;  // XA_STRING
    const unsigned long atom = x.intern_atom(display, "RESOURCE_MANAGER", 1);
    if (atom == 0) return std::nullopt;
    unsigned long type = 0, items = 0, after = 0;
    int format = 0;
    unsigned char* data = nullptr;
    // Up to 1 MiB (the length counts 32-bit units); a desktop's resources
    // take a few KB.
    const int status = x.get_window_property(display, x.default_root_window(display), atom, 0, 1L << 18, 0, kString,
                                             &type, &format, &items, &after, &data);
    std::optional<std::string> out;
    if (status == 0 && data != nullptr && type == kString && format == 8)
        out = std::string(reinterpret_cast<const char*>(data), items);
    if (data != nullptr) x.free(data);
    return out;
}

}  // namespace

float content_scale(void* native_window) {
    if (native_window == nullptr) return 1.0f;
    const std::optional<std::string> resources = resource_text(native_window);
    const std::optional<std::string> dpi = resources ? xft_dpi_of(*resources) : std::nullopt;
    return content_scale_from(std::getenv("GDK_SCALE"), dpi ? dpi->c_str() : nullptr);
}

}  // namespace tolvaren::platform
