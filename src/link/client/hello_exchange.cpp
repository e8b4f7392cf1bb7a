#include "client/hello_exchange.hpp"

#include <variant>

#include <boost/asio/bind_executor.hpp>

#include "common/random.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/service_frame.hpp"
#include "identity/signed_hello.hpp"

namespace corvane::link {
namespace {

// A closed socket, an ended stream and a read error all end the exchange by the close mapping;
// the last two carry no code.
ConnectError closed_error(const ServiceMessage& message) { return service_close_error(message.close_code); }

// Waits for the service to confirm this connection in the room. Everything else that comes
// first, an early answer included, is not for this hello.
asio::awaitable<std::optional<ConnectError>> wait_for_joined(ServiceSocket& socket) {
    for (;;) {
        const auto message = co_await socket.read();
        if (message.kind == ServiceMessage::Kind::Closed) co_return closed_error(message);
        if (message.kind != ServiceMessage::Kind::Text) continue;
        const auto frame = parse_service_frame(message.data);
        if (frame && std::holds_alternative<Joined>(*frame)) co_return std::nullopt;
    }
}

Hello make_hello(const HelloContext& context, bool resume, const Nonce& nonce, protocol::FileTimeSource wall_clock) {
    const DeviceId& self = context.identity->device_id();
    std::optional<PairingProof> proof;
    if (!resume && context.pairing_secret) proof = pairing_proof(context.pairing_secret->view(), context.host_key, self);
    const std::uint64_t ts = protocol::unix_time_micros(wall_clock) / 1000;
    return sign_hello(*context.identity, context.host_key, context.device_name, nonce, ts, proof, resume);
}

// The host's verdict on one message, or none when the message is not a verified answer to
// this hello.
std::optional<HelloResult> answer_of(const ServiceMessage& message, const HelloContext& context, const Nonce& nonce) {
    if (message.kind != ServiceMessage::Kind::Text) return std::nullopt;
    const auto frame = parse_service_frame(message.data);
    if (!frame) return std::nullopt;
    const auto* msg = std::get_if<Msg>(&*frame);
    if (!msg) return std::nullopt;
    const auto signal = signal_from_value(msg->data);
    if (!signal) return std::nullopt;
    const auto answer = verify_host_answer(context.host_key, context.identity->device_id(), nonce, *signal);
    switch (answer.kind) {
        case HostAnswer::Kind::Welcome: return HelloResult(clean_device_name(answer.text));
        case HostAnswer::Kind::Reject: return HelloResult(std::unexpect, ConnectError::rejected(answer.text));
        case HostAnswer::Kind::Invalid: break;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<HelloResult> exchange_hello(ServiceSocket& socket, const HelloContext& context, bool resume,
                                            protocol::FileTimeSource wall_clock) {
    auto not_joined = co_await wait_for_joined(socket);
    if (not_joined) co_return std::unexpected(std::move(*not_joined));

    Nonce nonce;
    fill_random(nonce);
    const Signal hello = make_hello(context, resume, nonce, wall_clock);
    const std::string text = client_msg_frame(signal_to_value(hello));
    const auto sent = co_await socket.send_text(text);
    if (!sent) co_return std::unexpected(ConnectError::service_unreachable("the service socket closed"));

    for (;;) {
        const auto message = co_await socket.read();
        if (message.kind == ServiceMessage::Kind::Closed) co_return std::unexpected(closed_error(message));
        auto answer = answer_of(message, context, nonce);
        if (answer) co_return std::move(*answer);
    }
}

asio::awaitable<JoinResult> join_room(const HelloContext& context, bool resume, const ClientTimes& times,
                                      protocol::FileTimeSource wall_clock) {
    auto connected = co_await connect_service_with_timeout(context.room_url, std::nullopt, times.service_connect);
    if (!connected) co_return std::unexpected(service_refusal_error(std::move(connected.error())));
    // The deadline ends the exchange by ending the connection, which its read notices; cancelling
    // the read instead could race the connection's own teardown.
    // The two share the strand; the state outlives whichever of them ends last.
    struct Deadline {
        ServiceSocket* socket = nullptr;
        bool expired = false;
    };
    const bool pairing = context.pairing_secret && !resume;
    auto state = std::make_shared<Deadline>();
    state->socket = &*connected;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, pairing ? times.pairing_hello : times.hello);
    auto on_deadline = [state](error_code ec) {
        if (ec || !state->socket) return;
        state->expired = true;
        state->socket->close_now();
    };
    deadline.async_wait(asio::bind_executor(executor, std::move(on_deadline)));
    auto answer = co_await exchange_hello(*connected, context, resume, wall_clock);
    deadline.cancel();
    state->socket = nullptr;
    if (state->expired) co_return std::unexpected(ConnectError::timed_out());
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    JoinedRoom joined{std::move(*connected), std::move(*answer)};
    co_return joined;
}

}  // namespace corvane::link
