#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

// The two unbounded queues between the tray's user interface thread and its ask thread. That
// thread blocks in pipe calls rather than running on a runtime, so its queues are plain ones:
// first in first out, a receiver that sees the senders go, and senders that see the receiver go.
namespace corvane::tray {

template <typename T>
struct ThreadChannelState {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> queue;       // guarded by mutex
    bool senders_gone = false;  // guarded by mutex
    bool receiver_gone = false;  // guarded by mutex
};

// Marks the senders gone when the last copy of the sending end goes.
template <typename T>
struct SenderToken {
    explicit SenderToken(std::shared_ptr<ThreadChannelState<T>> channel) : state(std::move(channel)) {}
    SenderToken(const SenderToken&) = delete;
    SenderToken& operator=(const SenderToken&) = delete;

    std::shared_ptr<ThreadChannelState<T>> state;
    ~SenderToken() {
        {
            const std::lock_guard lock(state->mutex);
            state->senders_gone = true;
        }
        state->arrived.notify_all();
    }
};

template <typename T>
class ThreadSender {
public:
    explicit ThreadSender(std::shared_ptr<ThreadChannelState<T>> state)
        : state_(state), token_(std::make_shared<SenderToken<T>>(std::move(state))) {}

    // False when the receiver is gone.
    bool send(T value) const {
        {
            const std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->arrived.notify_one();
        return true;
    }

private:
    std::shared_ptr<ThreadChannelState<T>> state_;
    std::shared_ptr<SenderToken<T>> token_;
};

struct TimedOut {};
struct ChannelClosed {};

template <typename T>
class ThreadReceiver {
public:
    explicit ThreadReceiver(std::shared_ptr<ThreadChannelState<T>> state) : state_(std::move(state)) {}
    ThreadReceiver(ThreadReceiver&&) noexcept = default;
    ThreadReceiver& operator=(ThreadReceiver&&) noexcept = default;
    ~ThreadReceiver() {
        if (!state_) return;
        const std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        state_->queue.clear();
    }

    std::optional<T> try_recv() {
        const std::lock_guard lock(state_->mutex);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // The next value; closed once every sender is gone and the queue is drained.
    std::variant<T, TimedOut, ChannelClosed> recv_for(std::chrono::milliseconds limit) {
        std::unique_lock lock(state_->mutex);
        const bool woken = state_->arrived.wait_for(lock, limit, [&] { return !state_->queue.empty() || state_->senders_gone; });
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        if (woken) return ChannelClosed{};
        return TimedOut{};
    }

private:
    std::shared_ptr<ThreadChannelState<T>> state_;
};

template <typename T>
std::pair<ThreadSender<T>, ThreadReceiver<T>> thread_channel() {
    auto state = std::make_shared<ThreadChannelState<T>>();
    return {ThreadSender<T>(state), ThreadReceiver<T>(state)};
}

}  // namespace corvane::tray
