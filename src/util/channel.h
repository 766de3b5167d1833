// Unbounded multi-producer single-consumer channel: the only object shared
// between the UI thread and a worker thread.
//
//   auto [tx, rx] = make_channel<int>();
//   tx.send(1);            // false once the receiver is gone
//   rx.try_recv();         // a value, Empty, or Closed (all senders gone, queue drained)
//
// Senders are copyable (each copy counts as a producer); the receiver is
// move-only. Dropping the last sender closes the channel; dropping the
// receiver makes every later send fail.
//
// A channel may carry a wake-up: a thread-safe function called after every
// successful send (and when the last sender goes), so that a receiver that
// sleeps between polls, such as the UI thread's frame loop, looks at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvaren {

namespace detail {
template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::function<void()> wake;  // set once at creation; called outside the lock
};
}  // namespace detail

// Outcome of a non-blocking receive.
enum class RecvStatus { Value, Empty, Closed };

template <class T>
class TryRecv {
public:
    static TryRecv value_of(T v) { return TryRecv(RecvStatus::Value, std::move(v)); }
    static TryRecv empty() { return TryRecv(RecvStatus::Empty, std::nullopt); }
    static TryRecv closed() { return TryRecv(RecvStatus::Closed, std::nullopt); }

    RecvStatus status() const noexcept { return status_; }
    bool has_value() const noexcept { return status_ == RecvStatus::Value; }
    bool is_empty() const noexcept { return status_ == RecvStatus::Empty; }
    bool is_closed() const noexcept { return status_ == RecvStatus::Closed; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }

private:
    TryRecv(RecvStatus s, std::optional<T> v) : status_(s), value_(std::move(v)) {}
    RecvStatus status_;
    std::optional<T> value_;
};

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value` and runs the channel's wake-up; returns false (dropping
    // the value) when the receiver is gone.
    bool send(T value) const {
        if (!send_quietly(std::move(value))) return false;
        if (state_->wake) state_->wake();
        return true;
    }

    // Queues `value` without the wake-up: for frequent reports that the
    // receiver's regular polls pick up soon enough.
    bool send_quietly(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

    // True while a receiver exists (a later send may still fail).
    bool receiver_alive() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

    void swap(Sender& other) noexcept { state_.swap(other.state_); }

private:
    void release() noexcept {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0 && state_->receiver_alive;
        }
        state_->ready.notify_all();
        // The receiver sees the channel closed: that is news too.
        if (last && state_->wake) state_->wake();
        state_.reset();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept
        : state_(std::move(other.state_)), local_(std::move(other.local_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            local_ = std::move(other.local_);
        }
        return *this;
    }
    ~Receiver() { release(); }

    // Never blocks. Messages already taken from the shared queue are handed
    // out first, so the lock is held once per batch, not once per message.
    TryRecv<T> try_recv() {
        if (local_.empty() && state_) {
            std::lock_guard lock(state_->mutex);
            local_.swap(state_->queue);
            if (local_.empty() && state_->senders == 0) return TryRecv<T>::closed();
        }
        if (local_.empty()) return state_ ? TryRecv<T>::empty() : TryRecv<T>::closed();
        // Moved straight into the result: a local copy in between makes g++ 12
        // warn falsely (-Wmaybe-uninitialized) for optional message types.
        TryRecv<T> out = TryRecv<T>::value_of(std::move(local_.front()));
        local_.pop_front();
        return out;
    }

    // Waits up to `timeout` for a message; Empty when none came in time.
    template <class Rep, class Period>
    TryRecv<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        if (local_.empty() && state_) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait_for(lock, timeout, [&] {
                return !state_->queue.empty() || state_->senders == 0;
            });
        }
        return try_recv();
    }

    // Blocks until a message arrives or the channel closes.
    TryRecv<T> recv() {
        if (local_.empty() && state_) {
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        }
        return try_recv();
    }

private:
    void release() noexcept {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
        local_.clear();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::deque<T> local_;
};

template <class T>
struct Channel {
    Sender<T> tx;
    Receiver<T> rx;
};

// A new channel; `wake`, when given, runs after every send on any thread.
template <class T>
Channel<T> make_channel(std::function<void()> wake = {}) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->wake = std::move(wake);
    return Channel<T>{Sender<T>(state), Receiver<T>(state)};
}

}  // namespace tolvaren
