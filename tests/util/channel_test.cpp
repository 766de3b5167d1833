/*
 * Checks a channel whose senders can be copied and whose single receiver can poll, block or wait
 * for a limited time. The results hinge on lifetimes: a receive finds a value, Empty while some
 * sender lives, or Closed once the last is gone and the queue is drained. The tests therefore end
 * a sender or receiver on purpose by moving it into a block-scoped variable. Sending, in turn,
 * fails once the receiver is gone.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace tolvaren;

TEST(Channel, KeepsOrderAndReportsEmptyThenClosed) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(rx.try_recv().is_empty());
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(tx.send(i));
    for (int i = 0; i < 5; ++i) {
        auto r = rx.try_recv();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r.value(), i);
    }
    EXPECT_TRUE(rx.try_recv().is_empty());
    auto copy = tx;
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.try_recv().is_empty()) << "a copy of the sender is still alive";
    ASSERT_TRUE(copy.send(9));
    { auto gone = std::move(copy); }
    // Messages sent before the last sender went are still delivered, then Closed.
    auto last = rx.try_recv();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last.value(), 9);
    EXPECT_TRUE(rx.try_recv().is_closed());
    // Asked twice because Closed is a lasting state, not a one-time message.
    EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
    auto ch = make_channel<std::string>();
    Sender<std::string> tx = ch.tx;
    EXPECT_TRUE(tx.receiver_alive());
    EXPECT_TRUE(tx.send("a"));
    { auto gone = std::move(ch.rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send("b"));
}

TEST(Channel, ManyProducersDeliverEverythingInPerProducerOrder) {
    auto [tx, rx] = make_channel<std::pair<int, int>>();
    constexpr int kProducers = 4, kEach = 5000;
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([p, s = tx] {
            for (int i = 0; i < kEach; ++i) s.send({p, i});
        });
    { auto gone = std::move(tx); }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // Only Closed ends the loop, so the original sender had to be dropped above; while it lived,
    // recv() would block after the last message.
    for (;;) {
        auto r = rx.recv();
        if (r.is_closed()) break;
        ASSERT_TRUE(r.has_value());
        auto [p, i] = r.value();
        ASSERT_EQ(i, next[p]) << "producer " << p << " out of order";
        ++next[p];
        ++total;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, kProducers * kEach);
}

TEST(Channel, RecvTimeoutWakesOnSendAndTimesOut) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_TRUE(rx.recv_timeout(std::chrono::milliseconds(10)).is_empty());
    std::thread t([s = std::move(tx)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        s.send(7);
    });
    auto r = rx.recv_timeout(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r.value(), 7);
    t.join();
    // The only sender moved into the thread and is gone after the join, so this returns Closed
    // instead of waiting and reporting Empty.
    EXPECT_TRUE(rx.recv_timeout(std::chrono::seconds(10)).is_closed());
}
