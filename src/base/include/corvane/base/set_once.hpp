#pragma once

// A cell that is set at most once and then keeps its value; copies of a SetOnce share one cell.
//
//   corvane::SetOnce<std::string_view> end_reason;
//   end_reason.set("timed_out");               // false when it was set before
//   if (auto reason = end_reason.get()) ...
//   auto value = co_await end_reason.wait();   // waits until it is set

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "corvane/base/asio.hpp"
#include "corvane/base/detail/parking.hpp"

namespace corvane {

template <class T>
class SetOnce {
public:
    SetOnce() : state_(std::make_shared<State>()) {}

    // Sets the value; false (and the cell unchanged) when it already has one.
    bool set(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->value) return false;
        state_->value.emplace(std::move(value));
        state_->waiters.complete_all(*state_->value);
        return true;
    }

    std::optional<T> get() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    bool is_set() const {
        std::lock_guard lock(state_->mutex);
        return state_->value.has_value();
    }

    // Waits until the cell is set and gives a copy of its value.
    template <class Token = asio::use_awaitable_t<>>
    auto wait(Token&& token = {}) const {
        auto state = state_;
        return detail::async_park(
            detail::guard_of(state_), state_->waiters, std::monostate{},
            [state](std::monostate&) -> std::optional<std::tuple<error_code, T>> {
                if (state->value) return std::tuple{error_code{}, *state->value};
                return std::nullopt;
            },
            std::forward<Token>(token));
    }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        detail::WaitQueue<std::monostate, T> waiters;
    };

    std::shared_ptr<State> state_;
};

}  // namespace corvane
