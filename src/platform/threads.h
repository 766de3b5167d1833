// Named worker threads: started one way, and stopped and waited for when
// their handle goes, so that none is still inside a library while the
// program's static objects are destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace tolvaren::platform {

// Names the calling thread (shown by debuggers and `top -H`). Best effort.
void set_thread_name(const char* name) noexcept;

// Whether the worker running on the calling thread has been asked to stop;
// false on any other thread. A worker's long waits and network transfers
// check it, so that a stop takes effect within a fraction of a second.
bool stop_requested() noexcept;

// Waits `length`, or less when the worker running on the calling thread is
// asked to stop meanwhile (then at once). Any thread.
void sleep_unless_stopped(std::chrono::milliseconds length);

// A running worker thread. Going out of scope (or being assigned another)
// asks it to stop and waits for it to return.
class Worker {
public:
    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    ~Worker();

    // Asks the worker to stop: stop_requested() turns true on its thread.
    void request_stop() noexcept;
    // Whether its body has returned (then the wait for it is immediate).
    bool finished() const noexcept;
    // Waits for its body to return, without asking it to stop; the handle is
    // empty after. Nothing happens for an empty handle.
    void join() noexcept;
    // Lets the thread run on alone, for a body that can neither be stopped
    // nor hold up the program's end (a modal dialog). The handle is empty after.
    void detach() noexcept;
    // Whether the handle holds a thread.
    bool running() const noexcept { return thread_.joinable(); }

private:
    friend Worker spawn_worker(const char* name, std::move_only_function<void()> body);
    Worker(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) noexcept;

    std::jthread thread_;
    std::shared_ptr<std::atomic<bool>> done_;
};

// Starts `body` on a new thread named `name`: a string literal, a short
// lower-case word or words joined by "-". A thread that cannot be started is fatal, for every
// worker alike: "failed to spawn <the name's last word> thread: <why>" goes to
// standard error and the program ends with status 1.
Worker spawn_worker(const char* name, std::move_only_function<void()> body);

}  // namespace tolvaren::platform
