// The single-instance check at start-up.
#include "app/instance.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "platform/media_controls.h"

namespace tolvaren {

namespace {

// The holder's note when it has no bus name to give.
constexpr const char* kNoBus = "none";

// The note of a holder that is still starting is empty for a moment: the
// lock comes first, the bus connection a few milliseconds later.
std::string wait_for_note(const std::filesystem::path& file) {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + seconds(3);
    for (;;) {
        std::string note = platform::read_instance_note(file);
        if (!note.empty() || steady_clock::now() >= deadline) return note;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

int hand_over(const std::filesystem::path& file) {
    const std::string note = wait_for_note(file);
    if (!note.empty() && note != kNoBus && platform::raise_media_player(note, std::chrono::seconds(2))) {
        std::printf("Tolvaren is already running: raised its window\n");
        return 0;
    }
    std::fprintf(stderr, "Tolvaren is already running\n");
    return 1;
}

}  // namespace

std::expected<platform::InstanceLock, int> claim_library(const std::filesystem::path& data_dir) {
    std::error_code ignored;  // a failure shows when the file is opened
    std::filesystem::create_directories(data_dir, ignored);
    const std::filesystem::path file = data_dir / kInstanceLockName;
    auto lock = platform::InstanceLock::acquire(file);
    if (!lock) {
        if (lock.error().held) return std::unexpected(hand_over(file));
        // No lock file could be made: the data folder cannot hold files, so
        // the database cannot be opened there either; that is the failure
        // the user needs to hear about.
        std::error_code absent;
        if (!std::filesystem::exists(file, absent))
            std::fprintf(stderr, "failed to open library database: %s\n", lock.error().message.c_str());
        else
            std::fprintf(stderr, "cannot lock %s: %s\n", file.string().c_str(), lock.error().message.c_str());
        return std::unexpected(1);
    }
    // A note left by a process that died is not ours: gone until ours is written.
    (void)lock->write_note("");
    return std::move(*lock);
}

void leave_instance_note(platform::InstanceLock& lock, const std::optional<std::string>& bus_name) {
    (void)lock.write_note(bus_name ? *bus_name : kNoBus);
}

}  // namespace tolvaren
