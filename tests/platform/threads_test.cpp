// Worker threads: named, stopped and waited for by their handle, within a
// time limit at the program's end.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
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

namespace {

// Set when destroyed: tells whether what a worker's body held is gone.
struct Flag {
    explicit Flag(std::atomic<bool>& set) : set_(&set) {}
    Flag(Flag&& other) noexcept : set_(std::exchange(other.set_, nullptr)) {}
    ~Flag() {
        if (set_ != nullptr) *set_ = true;
    }
    std::atomic<bool>* set_;
};

}  // namespace

// A worker counts as finished only once what its body held is gone, so that
// waiting for a finished one is immediate. Under an end limit, workers that
// stop in time are waited for as ever and the leaving never happens; and the
// limit holds on its own thread only: a handle ending on another thread waits
// for its worker past the deadline.
TEST(EndLimit, WorkersThatStopInTimeAreWaitedForAsEver) {
    std::atomic<bool> held_gone{false};
    platform::Worker quick = platform::spawn_worker("quick", [held = Flag(held_gone)] {});
    for (int i = 0; i < 1000 && !quick.finished(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(quick.finished());
    EXPECT_TRUE(held_gone);

    // Released by the test only after the limit's deadline has passed.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> elsewhere_returned{false};
    std::atomic<bool> elsewhere_waiting{false};
    std::thread elsewhere([&] {
        platform::Worker slow = platform::spawn_worker("slow", [released, &elsewhere_returned] {
            released.wait();
            elsewhere_returned = true;
        });
        elsewhere_waiting = true;
    });  // `slow` goes at the end of this thread's body, waiting for its worker

    std::atomic<int> left{0};
    bool stopped = false;
    {
        const platform::EndLimit limit(std::chrono::steady_clock::now() + 10s, [&](const char*) { ++left; });
        platform::Worker sleeper = platform::spawn_worker("sleeper", [&stopped] {
            platform::sleep_unless_stopped(std::chrono::hours(1));
            stopped = platform::stop_requested();
        });
        platform::Worker joined = platform::spawn_worker("joined", [] { std::this_thread::sleep_for(20ms); });
        joined.join();
        EXPECT_FALSE(joined.running());
        {
            // A limit whose deadline has passed, on this thread only.
            const platform::EndLimit past(std::chrono::steady_clock::now(), [&](const char*) { ++left; });
            for (int i = 0; i < 1000 && !elsewhere_waiting; ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(50ms);
            release.set_value();
            elsewhere.join();
            EXPECT_TRUE(elsewhere_returned);
        }
    }  // `sleeper` is asked to stop and waited for within the limit
    EXPECT_TRUE(stopped);
    EXPECT_EQ(left.load(), 0);
}

// A worker that no stop reaches (blocked in a wait that ignores it, as in a
// read from a frozen network share) is left behind at the deadline: the
// leaving runs once, with its name, and the process ends with the limit's
// status at once, destroying nothing more; the leaving waits for no worker.
TEST(EndLimitDeathTest, LeavesABlockedWorkerBehindAndEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> never;
            std::shared_future<void> gate = never.get_future().share();
            platform::Worker blocked = platform::spawn_worker("stuck-reader", [gate] { gate.wait(); });
            platform::Worker other = platform::spawn_worker("stuck-too", [gate] { gate.wait(); });
            struct After {
                ~After() { std::fprintf(stderr, "destroyed after the limit\n"); }
            };
            After after;
            const platform::EndLimit limit(std::chrono::steady_clock::now() + 100ms, [&](const char* worker) {
                std::fprintf(stderr, "leaving %s\n", worker);
                // A worker that goes while leaving is not waited for either:
                // the leaving goes on to its end.
                other = platform::Worker();
                std::fprintf(stderr, "left\n");
            }, 3);
            blocked = platform::Worker();
            std::fprintf(stderr, "not reached\n");
            std::exit(0);
        },
        ::testing::ExitedWithCode(3), "^leaving stuck-reader\nleft\n$");
}
