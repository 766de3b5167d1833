// The part of the worker threads every system shares; naming a thread is
// each system's own (linux_threads.cpp, windows_threads.cpp).
#include "platform/threads.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace tolvaren::platform {

namespace {

// The stop token of the worker running on this thread (on its stack, for as
// long as the worker's body runs); null elsewhere. A plain pointer: a
// thread-local object with a destructor is destroyed after the thread's own
// memory on MinGW's threads, which corrupts the heap.
thread_local const std::stop_token* this_worker_stop = nullptr;

// The end limit of the thread ending the program; null on every other
// thread. A plain pointer, for the same reason.
thread_local EndLimit* this_thread_end = nullptr;

}  // namespace

struct Worker::State {
    explicit State(const char* name_) : name(name_) {}
    const char* name;
    std::mutex mutex;
    std::condition_variable ended_cv;
    std::atomic<bool> ended{false};  // written under `mutex`
};

bool stop_requested() noexcept { return this_worker_stop != nullptr && this_worker_stop->stop_requested(); }

void sleep_unless_stopped(std::chrono::milliseconds length) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, this_worker_stop != nullptr ? *this_worker_stop : std::stop_token(), length,
                   [] { return false; });
}

Worker::Worker(std::jthread thread, std::shared_ptr<State> state) noexcept
    : thread_(std::move(thread)), state_(std::move(state)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) {
            thread_.request_stop();
            wait();
        }
        thread_ = std::move(other.thread_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Worker::~Worker() {
    if (thread_.joinable()) {
        thread_.request_stop();
        wait();
    }
}

void Worker::request_stop() noexcept { thread_.request_stop(); }

bool Worker::finished() const noexcept { return !state_ || state_->ended.load(std::memory_order_acquire); }

void Worker::join() noexcept { wait(); }

void Worker::detach() noexcept {
    if (thread_.joinable()) thread_.detach();
    state_.reset();
}

void Worker::wait() noexcept {
    if (!thread_.joinable()) return;
    if (EndLimit* limit = this_thread_end; limit != nullptr && state_) {
        std::unique_lock lock(state_->mutex);
        const bool ended = state_->ended_cv.wait_until(lock, limit->deadline_, [this] {
            return state_->ended.load(std::memory_order_relaxed);
        });
        if (!ended) {
            lock.unlock();
            // Another handle that goes while the process leaves: its thread
            // is let go too, as the process ends right after.
            if (limit->leaving_) {
                thread_.detach();
                state_.reset();
                return;
            }
            limit->leave_behind(state_->name);
        }
    }
    // The body has returned: only the thread's own end is left to wait for.
    thread_.join();
    thread_ = std::jthread();
    state_.reset();
}

EndLimit::EndLimit(std::chrono::steady_clock::time_point deadline, Leave leave, int status)
    : deadline_(deadline), leave_(std::move(leave)), status_(status), outer_(this_thread_end) {
    this_thread_end = this;
}

EndLimit::~EndLimit() { this_thread_end = outer_; }

void EndLimit::leave_behind(const char* worker) noexcept {
    leaving_ = true;
    if (leave_) leave_(worker);
    std::_Exit(status_);
}

Worker spawn_worker(const char* name, std::move_only_function<void()> body) {
    auto state = std::make_shared<Worker::State>(name);
    try {
        std::jthread thread([body = std::move(body), state](std::stop_token stop) mutable {
            set_thread_name(state->name);
            this_worker_stop = &stop;
            {
                // What the body holds goes with it, before its end is told:
                // an ended worker is waited for at once.
                auto run = std::move(body);
                run();
            }
            this_worker_stop = nullptr;
            {
                std::lock_guard lock(state->mutex);
                state->ended.store(true, std::memory_order_release);
            }
            state->ended_cv.notify_all();
        });
        return Worker(std::move(thread), std::move(state));
    } catch (const std::system_error& e) {
        const char* dash = std::strrchr(name, '-');
        std::fprintf(stderr, "failed to spawn %s thread: %s\n", dash ? dash + 1 : name, e.code().message().c_str());
        std::exit(1);
    }
}

}  // namespace tolvaren::platform
