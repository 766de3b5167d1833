#include "platform/data_dir.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

namespace tolvaren::platform {

std::filesystem::path data_base_dir() {
    PWSTR raw = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &raw);
    std::filesystem::path result(".");
    if (SUCCEEDED(hr) && raw != nullptr) {
        result = std::filesystem::path(std::wstring(raw, static_cast<size_t>(lstrlenW(raw))));
    }
    // The shell allocates the string even on some failures; free it either way.
    CoTaskMemFree(raw);
    return result;
}

std::filesystem::path data_dir() { return data_base_dir() / "tolvaren"; }

}  // namespace tolvaren::platform
