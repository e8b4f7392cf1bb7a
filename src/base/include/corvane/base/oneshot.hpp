#pragma once

// A single reply from one task to another.
//
//   auto [reply_tx, reply_rx] = corvane::oneshot<Address>();
//   reply_tx.send(address);                    // false when the receiver is gone
//   std::optional<Address> a = co_await reply_rx.recv();   // std::nullopt: sender gone unsent
//
// Dropping the sender without sending is how a reply says "no answer".

#include <optional>
#include <utility>

#include "corvane/base/channel.hpp"

namespace corvane {

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&&) noexcept = default;
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;

    // Delivers the value; false when the receiver is gone or a value was already sent.
    bool send(T value) {
        if (!tx_) return false;
        const bool sent = tx_->try_send(std::move(value));
        tx_.reset();
        return sent;
    }

    // Whether a send can no longer be received.
    bool is_closed() const { return !tx_ || tx_->is_closed(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();

    explicit OneShotSender(Sender<T> tx) : tx_(std::move(tx)) {}

    std::optional<Sender<T>> tx_;
};

template <class T>
class OneShotReceiver {
public:
    // Waits for the value; std::nullopt when the sender went without sending.
    template <class Token = asio::use_awaitable_t<>>
    auto recv(Token&& token = {}) {
        return rx_.recv(std::forward<Token>(token));
    }

    // Waits at most `limit`: std::nullopt when the time ran out, else what recv() gives. A value
    // that comes as the time runs out stays to be received (Receiver::recv_for).
    asio::awaitable<std::optional<std::optional<T>>> recv_for(Clock::duration limit) { return rx_.recv_for(limit); }

    std::optional<T> try_recv() { return rx_.try_recv(); }

private:
    template <class U>
    friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();

    explicit OneShotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

    Receiver<T> rx_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto [tx, rx] = channel<T>(1);
    return {OneShotSender<T>(std::move(tx)), OneShotReceiver<T>(std::move(rx))};
}

}  // namespace corvane
