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

}  // namespace

bool stop_requested() noexcept { return this_worker_stop != nullptr && this_worker_stop->stop_requested(); }

void sleep_unless_stopped(std::chrono::milliseconds length) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, this_worker_stop != nullptr ? *this_worker_stop : std::stop_token(), length,
                   [] { return false; });
}

Worker::Worker(std::jthread thread, std::shared_ptr<std::atomic<bool>> done) noexcept
    : thread_(std::move(thread)), done_(std::move(done)) {}

Worker& Worker::operator=(Worker&& other) noexcept {
    if (this != &other) {
        // std::jthread's own assignment asks the old thread to stop and joins it.
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
    }
    return *this;
}

// std::jthread's destructor asks the thread to stop, then joins it.
Worker::~Worker() = default;

void Worker::request_stop() noexcept { thread_.request_stop(); }

bool Worker::finished() const noexcept { return !done_ || done_->load(std::memory_order_acquire); }

void Worker::join() noexcept {
    if (thread_.joinable()) thread_.join();
    thread_ = std::jthread();
    done_.reset();
}

void Worker::detach() noexcept {
    if (thread_.joinable()) thread_.detach();
    done_.reset();
}

Worker spawn_worker(const char* name, std::move_only_function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::jthread thread([name, body = std::move(body), done](std::stop_token stop) mutable {
            set_thread_name(name);
            this_worker_stop = &stop;
            body();
            this_worker_stop = nullptr;
            done->store(true, std::memory_order_release);
        });
        return Worker(std::move(thread), std::move(done));
    } catch (const std::system_error& e) {
        const char* dash = std::strrchr(name, '-');
        std::fprintf(stderr, "failed to spawn %s thread: %s\n", dash ? dash + 1 : name, e.code().message().c_str());
        std::exit(1);
    }
}

}  // namespace tolvaren::platform
