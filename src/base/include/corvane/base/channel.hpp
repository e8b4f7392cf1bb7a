#pragma once

// Multi-producer queues between tasks and threads.
//
//   auto [tx, rx] = corvane::channel<Event>(512);       // bounded: at most 512 waiting items
//   auto [tx, rx] = corvane::unbounded_channel<Frame>();
//
//   tx.try_send(e);              // never waits: false when full or closed (the item is dropped)
//   co_await tx.send(e);         // waits for room: false when the receiver is gone or closed
//   co_await rx.recv();          // std::optional<T>: std::nullopt once the queue has ended
//   co_await rx.recv_for(100ms); // the same inside std::optional: std::nullopt when time ran out
//
// A Sender is copied for every producer. The queue ends for the receiver when every Sender is
// gone (or it called close()) and nothing is left: what was sent before is always received
// first. When the Receiver is gone, every send fails. Waits are cancellable (abort, `||`):
// a cancelled send drops its item, a cancelled recv takes nothing. An item a recv has already
// taken when the other side of a `||` wins is lost with it, though: wait with a time limit
// through recv_for, never by racing recv() against a timer.

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>

#include "corvane/base/asio.hpp"
#include "corvane/base/detail/parking.hpp"
#include "corvane/base/invariant.hpp"
#include "corvane/base/timer.hpp"

namespace corvane {

template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    // With the mutex held: hands the value to a waiting receiver, or queues it when there is
    // room. False (the value untouched) when the queue is full.
    bool offer(T& value) {
        if (auto* receiver = receivers.front()) {
            receiver->complete({}, std::optional<T>(std::move(value)));
            return true;
        }
        if (items.size() >= capacity) return false;
        items.push_back(std::move(value));
        watchers.complete_all();
        return true;
    }

    // With the mutex held and an item waiting: takes the first one, letting the first blocked
    // sender in behind it.
    T take() {
        T value = std::move(items.front());
        items.pop_front();
        if (auto* sender = blocked.front()) {
            items.push_back(std::move(*sender->stash));
            sender->complete({}, true);
        }
        return value;
    }

    bool accepting() const { return receiver_alive && !closed; }
    bool ended() const { return items.empty() && (senders == 0 || closed); }
    // A receive would finish at once: an item waits or the queue has ended.
    bool ready() const { return !items.empty() || ended(); }

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool closed = false;
    WaitQueue<std::monostate, std::optional<T>> receivers;
    // Waits for an item or the end that take nothing (Receiver::ready).
    WaitQueue<std::monostate> watchers;
    WaitQueue<std::optional<T>, bool> blocked;
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the value without waiting; false (and the value dropped) when the queue is full or
    // the receiver is gone or closed.
    bool try_send(T value) {
        std::lock_guard lock(state_->mutex);
        return state_->accepting() && state_->offer(value);
    }

    // Queues the value, waiting for room; completes with true once it is queued, false when the
    // receiver is gone or closed.
    template <class Token = asio::use_awaitable_t<>>
    auto send(T value, Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->blocked, std::optional<T>(std::move(value)),
            [state](std::optional<T>& value) -> std::optional<std::tuple<error_code, bool>> {
                if (!state->accepting()) return std::tuple{error_code{}, false};
                if (state->offer(*value)) return std::tuple{error_code{}, true};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // Whether the receiver is gone or closed: every send fails from now on.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return !state_->accepting();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0 && state_->items.empty()) {
            state_->receivers.complete_each([] { return std::optional<T>{}; });
            state_->watchers.complete_all();
        }
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Receiver() { release(); }

    // Waits for the next item; std::nullopt once the queue has ended.
    template <class Token = asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->receivers, std::monostate{},
            [state](std::monostate&) -> std::optional<std::tuple<error_code, std::optional<T>>> {
                if (!state->items.empty()) return std::tuple{error_code{}, state->take()};
                if (state->ended()) return std::tuple{error_code{}, std::optional<T>()};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // Waits until an item waits or the queue has ended, taking nothing: losing this wait to the
    // other side of a `||` loses no item.
    template <class Token = asio::use_awaitable_t<>>
    auto ready(Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->watchers, std::monostate{},
            [state](std::monostate&) -> std::optional<std::tuple<error_code>> {
                if (state->ready()) return std::tuple{error_code{}};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

    // Waits at most `limit` for the next item: std::nullopt when the time ran out first, else what
    // recv() gives. Whether an item is taken is decided once, under the queue's lock, so an item
    // that arrives as the time runs out is either returned or left queued, never lost.
    asio::awaitable<std::optional<std::optional<T>>> recv_for(Clock::duration limit) {
        if (!is_ready()) co_await finishes_within(limit, wait_ready());
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) co_return std::optional<std::optional<T>>(std::in_place, state_->take());
        if (state_->ended()) co_return std::optional<std::optional<T>>(std::in_place);
        co_return std::nullopt;
    }

    // The next item when one is waiting.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (state_->items.empty()) return std::nullopt;
        return state_->take();
    }

    // Refuses further items; those already queued are still received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->closed = true;
        state_->blocked.complete_all(false);
        if (state_->items.empty()) {
            state_->receivers.complete_each([] { return std::optional<T>{}; });
            state_->watchers.complete_all();
        }
    }

    // Whether recv() would finish at once: an item waits or the queue has ended.
    bool is_ready() const {
        std::lock_guard lock(state_->mutex);
        return state_->ready();
    }

    // Whether the queue has ended: nothing waits and nothing more can come.
    bool is_ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->ended();
    }

    std::size_t size() const {
        std::lock_guard lock(state_->mutex);
        return state_->items.size();
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);

    // As its own coroutine, so that recv_for races it through finishes_within, compiled once,
    // rather than through a parallel group made for every item type.
    asio::awaitable<void> wait_ready() { co_await ready(asio::as_tuple(asio::use_awaitable)); }

    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->items);
            state_->blocked.complete_all(false);
            state_->receivers.complete_each([] { return std::optional<T>{}; });
            state_->watchers.complete_all();
        }
        // `dropped` goes here, outside the lock: items may own other queues' ends.
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A queue that holds at most `capacity` (at least 1) waiting items.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    check_invariant(capacity > 0, "a bounded channel with no room");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace corvane
