// Running test code with the stack a worker thread gets.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

namespace tolvaren::testing {

// The stack of the program's worker threads (the system's default on Linux).
inline constexpr size_t kWorkerStack = 8u << 20;

// Runs `fn` on a new thread with a stack of `bytes` and waits for it, so a
// deep recursion fails or passes as it would on a worker thread rather than
// by the test runner's own stack. Returns false when no thread could be made.
inline bool run_on_stack(size_t bytes, const std::function<void()>& fn) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            (*static_cast<const std::function<void()>*>(arg))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace tolvaren::testing
