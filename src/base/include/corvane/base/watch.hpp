#pragma once

// A watch cell: one writer publishes the latest value, any number of readers look at it and
// wait for it to change. Readers see the newest value only; changes in between may be skipped.
//
//   auto [path_tx, path_rx] = corvane::watch(PathKind::Relay);
//   path_tx.send(PathKind::DirectLocal);       // true when a reader exists
//   PathKind now = path_rx.get();
//   while (co_await path_rx.changed()) { ... path_rx.get() ... }   // false: the writer is gone
//
// Each reader remembers the last version it has seen: changed() completes at once when a newer
// one exists, marking it seen. A reader must stay in place (not be moved) while it waits. A
// changed() that completes as the other side of a `||` wins has marked its version seen too:
// after such a race, read the value rather than trusting which side won.
// Values are copied out; keep them small (flags, enums, short lists).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "corvane/base/asio.hpp"
#include "corvane/base/detail/parking.hpp"

namespace corvane {

template <class T>
class WatchReceiver;

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T value) : value(std::move(value)) {}

    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    std::size_t receivers = 0;
    // Readers waiting for a version newer than theirs; the stash points at their seen version.
    WaitQueue<std::uint64_t*, bool> changed;
    // The writer waiting for the last reader to go.
    WaitQueue<std::monostate> no_receivers;
};

}  // namespace detail

template <class T>
class WatchSender {
public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~WatchSender() { release(); }

    // Publishes a new value and wakes every waiting reader. Gives whether any reader exists.
    bool send(T value) {
        T old = std::move(value);  // ends up with the replaced value, dropped after the lock
        std::lock_guard lock(state_->mutex);
        std::swap(state_->value, old);
        ++state_->version;
        while (auto* waiter = state_->changed.front()) {
            *waiter->stash = state_->version;
            waiter->complete({}, true);
        }
        return state_->receivers > 0;
    }

    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

    // A new reader that has seen the current value.
    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

    // Waits until no reader is left (at once when there is none).
    template <class Token = asio::use_awaitable_t<>>
    auto closed(Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->no_receivers, std::monostate{},
            [state](std::monostate&) -> std::optional<std::tuple<error_code>> {
                if (state->receivers == 0) return std::tuple{error_code{}};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->sender_alive = false;
        state_->changed.complete_all(false);
    }

    std::shared_ptr<detail::WatchState<T>> state_;
};

template <class T>
class WatchReceiver {
public:
    WatchReceiver(const WatchReceiver& other) : state_(other.state_), seen_(other.seen_) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : state_(std::move(other.state_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(state_, other.state_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() { release(); }

    // The current value; does not mark it seen.
    T get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // The current value, marked seen.
    T get_and_mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return seen_ != state_->version;
    }

    void mark_seen() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
    }

    // Waits for a value this reader has not seen and marks it seen: true. False when the writer
    // is gone and nothing new is left to see.
    template <class Token = asio::use_awaitable_t<>>
    auto changed(Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->changed, &seen_,
            [state](std::uint64_t*& seen) -> std::optional<std::tuple<error_code, bool>> {
                if (*seen != state->version) {
                    *seen = state->version;
                    return std::tuple{error_code{}, true};
                }
                if (!state->sender_alive) return std::tuple{error_code{}, false};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U initial);

    explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->receivers == 0) state_->no_receivers.complete_all();
    }

    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    WatchReceiver<T> receiver(state);
    return {WatchSender<T>(std::move(state)), std::move(receiver)};
}

}  // namespace corvane
