// Named worker threads: started one way, and stopped and waited for when
// their handle goes, so that none is still inside a library while the
// program's static objects are destroyed. At the program's end the waits
// have a time limit (EndLimit), so that a thread the system holds in a read
// that never returns cannot hold up the quit.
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
// asks it to stop and waits for it to return; on a thread that ends the
// program under an EndLimit, only until the limit's deadline.
class Worker {
public:
    Worker() = default;
    Worker(Worker&&) noexcept = default;
    Worker& operator=(Worker&& other) noexcept;
    ~Worker();

    // Asks the worker to stop: stop_requested() turns true on its thread.
    void request_stop() noexcept;
    // Whether its body has returned and what it held is gone (then the wait
    // for it is immediate).
    bool finished() const noexcept;
    // Waits for its body to return, without asking it to stop (under an
    // EndLimit, as a handle's end does); the handle is empty after. Nothing
    // happens for an empty handle.
    void join() noexcept;
    // Lets the thread run on alone, for a body that can neither be stopped
    // nor hold up the program's end (a modal dialog). The handle is empty after.
    void detach() noexcept;
    // Whether the handle holds a thread.
    bool running() const noexcept { return thread_.joinable(); }

private:
    // What the handle and its thread share: the thread's name, and whether
    // it has ended.
    struct State;
    friend Worker spawn_worker(const char* name, std::move_only_function<void()> body);
    Worker(std::jthread thread, std::shared_ptr<State> state) noexcept;
    // Waits for the thread and empties the handle; see EndLimit.
    void wait() noexcept;

    std::jthread thread_;
    std::shared_ptr<State> state_;
};

// The program's end with a time limit, for worker threads that may be
// blocked where no stop request reaches them: a read from a network share
// whose server froze, a device that does not answer. While it lives, a
// worker handle that goes or is joined on the thread that made it waits
// only until `deadline`. A worker still running then cannot be waited for,
// nor can what it uses be destroyed around it, so it is left behind:
// `leave` runs once, given the worker's name, to close what must not stay
// open, and the process ends at once with `status`, destroying nothing more.
// (A worker handle that goes inside `leave` does not wait either: its thread
// runs on until the process ends; `leave` should not destroy what workers
// use.) The system ends the threads left behind when their waits return.
// Handles on other threads wait as ever; a normal end, where every worker
// stops in time, is the same with or without the limit.
class EndLimit {
public:
    using Leave = std::move_only_function<void(const char* worker)>;

    EndLimit(std::chrono::steady_clock::time_point deadline, Leave leave, int status = 0);
    EndLimit(const EndLimit&) = delete;
    EndLimit& operator=(const EndLimit&) = delete;
    ~EndLimit();

private:
    friend class Worker;
    [[noreturn]] void leave_behind(const char* worker) noexcept;

    std::chrono::steady_clock::time_point deadline_;
    Leave leave_;
    int status_;
    bool leaving_ = false;
    // The limit this one stands in for on its thread, if any.
    EndLimit* outer_;
};

// Starts `body` on a new thread named `name`: a string literal, a short
// lower-case word or words joined by "-". A thread that cannot be started is fatal, for every
// worker alike: "failed to spawn <the name's last word> thread: <why>" goes to
// standard error and the program ends with status 1.
Worker spawn_worker(const char* name, std::move_only_function<void()> body);

}  // namespace tolvaren::platform
