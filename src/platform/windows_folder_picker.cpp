#include "platform/folder_picker.h"

#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

namespace tolvaren::platform {

namespace {

// Releases a COM interface pointer.
template <class T>
struct ComPtr {
    T* p = nullptr;
    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }
};

// Keeps COM initialised (apartment-threaded) on this thread for its lifetime.
struct ComApartment {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    ComApartment() = default;
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

// Frees a string the shell allocated.
struct CoString {
    PWSTR p = nullptr;
    ~CoString() { CoTaskMemFree(p); }
};

std::optional<std::filesystem::path> show_folder_dialog() {
    ComPtr<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog.p))))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog.p->GetOptions(&options))) return std::nullopt;
    if (FAILED(dialog.p->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM))) return std::nullopt;
    // No owner window: the main window stays usable while the dialog is open.
    if (FAILED(dialog.p->Show(nullptr))) return std::nullopt;  // cancelled or failed
    ComPtr<IShellItem> item;
    if (FAILED(dialog.p->GetResult(&item.p))) return std::nullopt;
    CoString path;
    if (FAILED(item.p->GetDisplayName(SIGDN_FILESYSPATH, &path.p)) || path.p == nullptr) return std::nullopt;
    return std::filesystem::path(std::wstring(path.p, static_cast<size_t>(lstrlenW(path.p))));
}

}  // namespace

std::optional<std::filesystem::path> pick_folder() {
    ComApartment com;
    if (FAILED(com.hr)) return std::nullopt;
    // The dialog's COM objects are released before COM is uninitialised.
    return show_folder_dialog();
}

}  // namespace tolvaren::platform
