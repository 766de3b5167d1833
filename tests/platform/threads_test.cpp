// Worker threads: named, stopped and waited for by their handle.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

using namespace tolvaren;
using namespace std::chrono_literals;

TEST(Worker, StopsWaitsAndIsWaitedFor) {
    std::atomic<bool> saw_stop{false};
    std::atomic<bool> returned{false};
    std::string name;
    {
        platform::Worker worker = platform::spawn_worker("test-worker", [&] {
#ifdef __linux__
            std::ifstream("/proc/thread-self/comm") >> name;
#endif
            // Far longer than the test: only the stop ends this wait.
            platform::sleep_unless_stopped(std::chrono::hours(1));
            saw_stop = platform::stop_requested();
            returned = true;
        });
        EXPECT_TRUE(worker.running());
        EXPECT_FALSE(worker.finished());
        EXPECT_FALSE(platform::stop_requested());  // not a worker's thread
    }
    // The handle's end asked the worker to stop and waited for it.
    EXPECT_TRUE(returned);
    EXPECT_TRUE(saw_stop);
#ifdef __linux__
    EXPECT_EQ(name, "test-worker");
#endif
}

TEST(Worker, AssignmentWaitsForTheOldOneAndFinishedTellsTheEnd) {
    std::atomic<int> ended{0};
    platform::Worker worker = platform::spawn_worker("one", [&] {
        platform::sleep_unless_stopped(std::chrono::hours(1));
        ++ended;
    });
    worker = platform::spawn_worker("two", [&] { ++ended; });
    EXPECT_GE(ended.load(), 1);  // the first was stopped and waited for
    for (int i = 0; i < 500 && !worker.finished(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(worker.finished());
    EXPECT_EQ(ended.load(), 2);

    // Without a stop the wait runs its length.
    const auto start = std::chrono::steady_clock::now();
    platform::sleep_unless_stopped(20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}
