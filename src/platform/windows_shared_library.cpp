/*
 * Loads a library by its UTF-8 name and looks up addresses in it. The name is kept with the module
 * handle so that a failed lookup can say which library it concerned.
 */
#include "platform/shared_library.h"
#include "platform/path_text.h"
#include "platform/windows_error.h"

namespace tolvaren::platform {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const std::string& name) {
    // Searched for beside the program and in the system folder only, never
    // in the working folder.
    const std::wstring wide = path_from_bytes(name);
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) {
        // Fetched before the message is built, since later calls may change the thread's last
        // error.
        auto failed = last_error();
        return std::unexpected(name + ": " + failed.error());
    }
    return SharedLibrary(module, name);
}

std::expected<void*, std::string> SharedLibrary::symbol(const char* symbol) const {
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), symbol);
    if (address == nullptr) {
        auto failed = last_error();
        return std::unexpected(name_ + ": " + symbol + ": " + failed.error());
    }
    // The address carries no type; the caller must cast it to the function's exact signature and
    // calling convention.
    return reinterpret_cast<void*>(address);
}

}  // namespace tolvaren::platform
