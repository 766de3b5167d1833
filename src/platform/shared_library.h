// A shared library loaded while the program runs, for a dependency that only
// one part of the program needs and that need not slow every start: its
// symbols stay its own (they are not made visible to libraries loaded
// later), and it stays loaded until the process ends.
#pragma once

#include <expected>
#include <string>

namespace tolvaren::platform {

class SharedLibrary {
public:
    // Loads the library `name` (a file name the system's loader searches
    // for, such as "libavutil.so.57" or "avutil-57.dll"), with everything it
    // depends on. Fails with the loader's reason. Any thread.
    static std::expected<SharedLibrary, std::string> open(const std::string& name);

    // The address of the function `symbol`; fails with the loader's reason
    // when the library has none by that name.
    std::expected<void*, std::string> symbol(const char* symbol) const;

    // Sets `function` to the function `symbol`, of the pointer's type;
    // fails as symbol() does, leaving it as it was.
    template <class Function>
    std::expected<void, std::string> function(const char* symbol, Function& function) const {
        auto address = this->symbol(symbol);
        if (!address) return std::unexpected(address.error());
        function = reinterpret_cast<Function>(*address);
        return {};
    }

    const std::string& name() const noexcept { return name_; }

private:
    SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
    void* handle_ = nullptr;
    std::string name_;
};

}  // namespace tolvaren::platform
