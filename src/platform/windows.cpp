// Windows implementation of the platform layer. Compiled only on Windows.
#include "platform/platform.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>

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

void set_thread_name(const char* name) noexcept {
    wchar_t wide[64];
    int n = MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 64);
    if (n > 0) SetThreadDescription(GetCurrentThread(), wide);
}

}  // namespace tolvaren::platform
