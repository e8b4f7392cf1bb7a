#pragma once

// A mutex for coroutines: a task that finds it locked waits without holding its thread.
// Waiters get the lock in the order they asked for it. Copies of an AsyncMutex share one lock.
//
//   corvane::AsyncMutex write_lock;
//   {
//       auto guard = co_await write_lock.lock();
//       co_await write_whole_message();
//   }   // unlocked here

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "corvane/base/asio.hpp"
#include "corvane/base/detail/parking.hpp"

namespace corvane {

class AsyncMutex {
    struct State;

public:
    // Holds the lock while it lives; an empty guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard other) noexcept {
            std::swap(state_, other.state_);
            return *this;
        }
        ~Guard() { unlock(); }

        explicit operator bool() const { return state_ != nullptr; }

        // Gives the lock to the next waiter, if any, else frees it.
        void unlock() {
            if (!state_) return;
            const auto state = std::move(state_);
            std::lock_guard lock(state->mutex);
            if (auto* next = state->waiters.front()) {
                next->complete({}, Guard(state));
            } else {
                state->locked = false;
            }
        }

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex() : state_(std::make_shared<State>()) {}

    // Waits for the lock and gives the guard that holds it.
    template <class Token = asio::use_awaitable_t<>>
    auto lock(Token&& token = {}) {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->waiters, std::monostate{},
            [state](std::monostate&) -> std::optional<std::tuple<error_code, Guard>> {
                if (state->locked) return std::nullopt;
                state->locked = true;
                return std::tuple{error_code{}, Guard(state)};
            },
            std::forward<Token>(token));
    }

    // The lock when it is free right now.
    std::optional<Guard> try_lock() {
        std::lock_guard lock(state_->mutex);
        if (state_->locked) return std::nullopt;
        state_->locked = true;
        return Guard(state_);
    }

private:
    struct State {
        std::mutex mutex;
        bool locked = false;
        detail::WaitQueue<std::monostate, Guard> waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace corvane
