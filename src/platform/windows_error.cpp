/*
 * Turns a Windows error code into one line of UTF-8: the system's message is fetched in UTF-16,
 * stripped of trailing line breaks and spaces, then converted.
 */
#include "platform/windows_error.h"

namespace tolvaren::platform {

std::string windows_error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::wstring wide = n > 0 ? std::wstring(buffer, n) : std::wstring();
    LocalFree(buffer);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    std::string text;
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (size > 0) {
        text.resize(static_cast<size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size, nullptr, nullptr);
    }
    // Reached for an unknown code as well as for a failed conversion, so the result is never
    // empty.
    if (text.empty()) text = "system error " + std::to_string(code);
    return text;
}

}  // namespace tolvaren::platform
