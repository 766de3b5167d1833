// Scheduling for the few threads that must keep time (an audio device's):
// on a busy machine an ordinary thread can wait tens of milliseconds for a
// core, longer than a sound server waits for the next samples.
#pragma once

#include <expected>

namespace tolvaren::platform {

// Moves the calling thread ahead of every ordinary thread, however many of
// them are busy: on Linux into the real-time round-robin class at its lowest
// priority (behind a sound server's own real-time threads), with threads it
// starts beginning as ordinary ones; on Windows to the time-critical
// priority. Meant for a thread that wakes at a steady pace and runs for a
// moment each time. Fails with the system's error number (the thread stays
// as it was) where it is not allowed: on Linux a user without a real-time
// allowance (RLIMIT_RTPRIO, or the privilege to change scheduling). Cheap and
// allocation-free: an audio callback may call it.
std::expected<void, int> make_current_thread_realtime() noexcept;

}  // namespace tolvaren::platform
