#include <dlfcn.h>

#include "platform/shared_library.h"

namespace tolvaren::platform {

namespace {

std::string loader_error(const char* fallback) {
    const char* text = dlerror();
    return text != nullptr ? text : fallback;
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
    // RTLD_LOCAL: the library's symbols, and those of everything it pulls in,
    // are not searched when later libraries (the OpenGL driver) are linked.
    void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return std::unexpected(loader_error("cannot load the library"));
    return SharedLibrary(handle, name);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* symbol) const {
    dlerror();  // a null address is only an error when dlerror says so
    void* address = dlsym(handle_, symbol);
    if (const char* text = dlerror()) return std::unexpected(std::string(text));
    if (address == nullptr) return std::unexpected(name_ + ": " + symbol + " is null");
    return address;
}

}  // namespace tolvaren::platform
