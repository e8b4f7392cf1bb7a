#include "client/client_service.hpp"

#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/end_reason.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/service_frame.hpp"
#include "signalling/relay_batch.hpp"
#include "client/client_log.hpp"

namespace corvane::link {
namespace {

using namespace asio::experimental::awaitable_operators;

// Relayed datagrams sent in one round, the first one included.
constexpr std::size_t kRelayRound = 256;
constexpr std::size_t kServiceEventCapacity = 64;

// What the service loop waits for, from feeding tasks of their own: racing the sources against
// each other instead would lose whatever a losing wait had already taken. Socket messages and
// pings carry the number of the socket they belong to, so that a late one of a lost socket is
// recognised and dropped.
struct StopChanged {
    bool writer_gone = false;
};
struct SocketMessage {
    std::uint64_t socket = 0;
    ServiceMessage message;
};
struct OutgoingText {
    std::string text;
};
struct OutgoingDatagrams {
    std::vector<RelayDatagram> datagrams;
};
struct PingDue {
    std::uint64_t socket = 0;
};
using ServiceEvent = std::variant<StopChanged, SocketMessage, OutgoingText, OutgoingDatagrams, PingDue>;

// Every event is built in a named local before it is sent: GCC 12 mishandles temporaries inside
// a co_await expression.

asio::awaitable<void> forward_stop(WatchReceiver<bool> stop, Sender<ServiceEvent> events) {
    for (;;) {
        const bool changed = co_await stop.changed();
        ServiceEvent event = StopChanged{!changed};
        const bool sent = co_await events.send(std::move(event));
        if (!changed || !sent) co_return;
    }
}

asio::awaitable<void> forward_texts(Receiver<std::string> texts, Sender<ServiceEvent> events) {
    for (;;) {
        auto text = co_await texts.recv();
        if (!text) co_return;
        ServiceEvent event = OutgoingText{std::move(*text)};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

// One round is the datagram that woke the task and whatever else already waits, 256 at most.
asio::awaitable<void> forward_datagrams(Receiver<RelayDatagram> outbox, Sender<ServiceEvent> events) {
    for (;;) {
        auto first = co_await outbox.recv();
        if (!first) co_return;
        std::vector<RelayDatagram> round;
        round.push_back(std::move(*first));
        while (round.size() < kRelayRound) {
            auto more = outbox.try_recv();
            if (!more) break;
            round.push_back(std::move(*more));
        }
        ServiceEvent event = OutgoingDatagrams{std::move(round)};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

asio::awaitable<void> read_socket(std::shared_ptr<ServiceSocket> socket, std::uint64_t number,
                                  Sender<ServiceEvent> events) {
    for (;;) {
        auto message = co_await socket->read();
        const bool closed = message.kind == ServiceMessage::Kind::Closed;
        ServiceEvent event = SocketMessage{number, std::move(message)};
        const bool sent = co_await events.send(std::move(event));
        if (closed || !sent) co_return;
    }
}

// The first ping is one period after the socket opened.
asio::awaitable<void> tick_pings(Clock::duration period, std::uint64_t number, Sender<ServiceEvent> events) {
    Interval interval(period, Clock::now() + period);
    for (;;) {
        co_await interval.tick();
        ServiceEvent event = PingDue{number};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

asio::awaitable<void> discard_end(asio::awaitable<TaskEnd> end) { co_await std::move(end); }

asio::awaitable<void> close_socket(std::shared_ptr<ServiceSocket> socket) {
    const auto closed = co_await socket->close();
    (void)closed;
}

// The close message within `allowance`; past it the connection just ends. The close runs as a
// task of its own that is never cancelled: only the wait for it is.
asio::awaitable<void> close_within(const asio::strand<asio::any_io_executor>& strand,
                                   std::shared_ptr<ServiceSocket> socket, Clock::duration allowance) {
    auto closing = spawn_on(strand, close_socket(socket), "client service close");
    auto wait = closing.join();
    const bool closed = co_await finishes_within(allowance, discard_end(std::move(wait)));
    if (!closed) socket->close_now();
}

// Why a connected socket was given up: the close frame's code, if one came.
struct SocketLost {
    std::optional<std::uint16_t> code;
};

// How the service closed the socket, as a person reads it in the log.
std::string code_debug_text(const std::optional<std::uint16_t>& code) {
    return code ? fmt::format("close code {}", *code) : std::string("closed without a code");
}

class ClientServiceLoop {
public:
    explicit ClientServiceLoop(ClientServiceContext& context)
        : c_(context), events_(channel<ServiceEvent>(kServiceEventCapacity)) {}

    asio::awaitable<void> run() {
        auto socket = std::make_shared<ServiceSocket>(std::move(c_.socket));
        // Feeding tasks hold only their own sources, so they are aborted without waiting for them.
        TaskGroup feeders;
        feeders.add(spawn_on(c_.strand, forward_stop(c_.stop, events_.first), "client service stop"));
        feeders.add(spawn_on(c_.strand, forward_texts(std::move(c_.signal_outbox), events_.first), "client service signals"));
        feeders.add(spawn_on(c_.strand, forward_datagrams(std::move(c_.relay_outbox), events_.first), "client service relay"));
        for (;;) {
            const auto lost = co_await connected(socket);
            if (!lost) co_return;
            c_.mux->set_relay_route(c_.host, std::nullopt);
            log::info(kClientLog, "lost the service socket ({}): the relay is down, rejoining", code_debug_text(lost->code));
            socket = co_await rejoin();
            if (!socket) co_return;
        }
    }

private:
    bool stopping() const { return stop_writer_gone_ || c_.stop.get(); }

    // None once the loop is to end.
    asio::awaitable<std::optional<SocketLost>> connected(std::shared_ptr<ServiceSocket> socket) {
        const std::uint64_t number = ++socket_number_;
        c_.mux->set_relay_route(c_.host, RelayRoute::host());
        last_message_ = Clock::now();
        // The reader is not aborted but ends with the socket: by the close message, the service's
        // close, or close_now.
        spawn_on(c_.strand, read_socket(socket, number, events_.first), "client service reader");
        TaskGroup phase;
        phase.add(spawn_on(c_.strand, tick_pings(c_.times.ping, number, events_.first), "client service pings"));
        for (;;) {
            if (stopping()) {
                co_await close_within(c_.strand, socket, c_.times.close_allowance);
                co_return std::nullopt;
            }
            auto event = co_await events_.second.recv();
            if (!event) co_return std::nullopt;
            auto lost = co_await handle(*event, *socket, number);
            if (lost) {
                socket->close_now();
                co_return lost;
            }
        }
    }

    asio::awaitable<std::optional<SocketLost>> handle(ServiceEvent& event, ServiceSocket& socket, std::uint64_t number) {
        if (const auto* stop = std::get_if<StopChanged>(&event)) {
            stop_writer_gone_ = stop_writer_gone_ || stop->writer_gone;
            co_return std::nullopt;
        }
        if (auto* arrival = std::get_if<SocketMessage>(&event)) {
            if (arrival->socket != number) co_return std::nullopt;
            co_return on_message(arrival->message);
        }
        if (const auto* text = std::get_if<OutgoingText>(&event)) {
            const auto sent = co_await socket.send_text(text->text);
            if (!sent) co_return SocketLost{};
            co_return std::nullopt;
        }
        if (const auto* outgoing = std::get_if<OutgoingDatagrams>(&event)) {
            for (const auto& batch : pack_relay_batches(outgoing->datagrams)) {
                const auto sent = co_await socket.send_binary(batch);
                if (!sent) co_return SocketLost{};
            }
            co_return std::nullopt;
        }
        const auto& ping = std::get<PingDue>(event);
        if (ping.socket != number) co_return std::nullopt;
        if (Clock::now() - last_message_ > c_.times.silence) co_return SocketLost{};
        const auto sent = co_await socket.send_text(kPingText);
        if (!sent) co_return SocketLost{};
        co_return std::nullopt;
    }

    std::optional<SocketLost> on_message(const ServiceMessage& message) {
        last_message_ = Clock::now();
        switch (message.kind) {
            case ServiceMessage::Kind::Closed: return SocketLost{message.close_code};
            case ServiceMessage::Kind::Binary:
                c_.mux->deliver_relayed(RelayRoute::host(), as_bytes(message.data));
                return std::nullopt;
            case ServiceMessage::Kind::Text: on_text(message.data); return std::nullopt;
        }
        return std::nullopt;
    }

    // Only the host's cands matter once the session is open; they go to the path loop unless
    // its inbox is full.
    void on_text(std::string_view text) {
        if (text == kPongText) return;
        const auto frame = parse_service_frame(text);
        if (!frame) return;
        const auto* msg = std::get_if<Msg>(&*frame);
        if (!msg) return;
        auto signal = signal_from_value(msg->data);
        if (!signal || !std::holds_alternative<Cands>(*signal)) return;
        c_.cands_inbox.try_send(PathMessage{std::move(*signal)});
    }

    // The next socket, or none once the loop is to end.
    asio::awaitable<std::shared_ptr<ServiceSocket>> rejoin() {
        for (;;) {
            const auto wait = c_.times.retry_wait(retry_);
            const auto waited = co_await (c_.stop.changed() || sleep_for(wait));
            if (waited.index() == 0 || stopping()) co_return nullptr;
            auto joined = co_await (join_room(c_.hello, true, c_.times, c_.wall_clock) || c_.stop.changed());
            if (joined.index() == 1) co_return nullptr;
            auto& result = std::get<0>(joined);
            if (result) {
                log::info(kClientLog, "rejoined the service: relay is back");
                retry_ = 0;
                c_.cands_inbox.try_send(PathMessage{SendCandsRequest{}});
                co_return std::make_shared<ServiceSocket>(std::move(result->socket));
            }
            if (result.error() == ConnectError::rejected("no_session")) {
                end_session();
                co_return nullptr;
            }
            log::debug(kClientLog, "rejoining failed: {}", fmt_connect_error(result.error()));
        }
    }

    // The host no longer knows this session: the client is to start again from scratch, which
    // the "timed_out" end reason tells it.
    void end_session() {
        const auto connection = c_.connection_cell.get();
        if (!connection) return;
        c_.end_reason_cell.set("timed_out");
        (*connection)->close(kCloseError, "the host ended the session");
    }

    ClientServiceContext& c_;
    std::pair<Sender<ServiceEvent>, Receiver<ServiceEvent>> events_;
    std::uint64_t socket_number_ = 0;
    std::uint64_t retry_ = 0;
    Clock::time_point last_message_;
    bool stop_writer_gone_ = false;
};

asio::awaitable<void> session_end_stopper(WatchSender<bool> stop, std::shared_ptr<QuicEndpoint> endpoint,
                                          std::shared_ptr<LinkConnection> connection, Clock::duration delay) {
    co_await sleep_for(delay);
    stop.send(true);
    endpoint->close(kCloseNormal, "closed");
    connection.reset();
}

}  // namespace

// The context lives here, in the task's outermost frame, for the whole run.
asio::awaitable<void> client_service_loop(ClientServiceContext context) {
    ClientServiceLoop loop(context);
    co_await loop.run();
}

void send_signal_to_host(Sender<std::string>& signal_outbox, const Signal& signal) {
    signal_outbox.try_send(client_msg_frame(signal_to_value(signal)));
}

asio::awaitable<void> client_path_loop(ClientPathContext context) {
    PathTimes times = context.times;
    times.round_interval = context.probe_window.value_or(std::chrono::seconds(15));
    std::function<void(Signal)> send_signal = [outbox = context.signal_outbox](Signal signal) mutable {
        send_signal_to_host(outbox, signal);
    };
    PathContext path{
        .allow_loopback = context.loopback,
        .relay_only = context.relay,
        .mux = context.mux,
        .connection = context.host,
        .candidates = context.candidates,
        .send_signal = std::move(send_signal),
        .inbox = std::move(context.cands_inbox),
        .path_cell = std::move(context.path_kind),
        .keys = context.keys,
        .times = times,
    };
    co_await path_task(std::move(path), std::move(context.stop));
}

std::move_only_function<void()> on_session_end(asio::any_io_executor executor, WatchSender<bool> stop,
                                               std::shared_ptr<QuicEndpoint> endpoint,
                                               std::shared_ptr<LinkConnection> connection, Clock::duration delay) {
    return [executor = std::move(executor), stop = std::move(stop), endpoint = std::move(endpoint),
            connection = std::move(connection), delay]() mutable {
        spawn(executor, session_end_stopper(std::move(stop), std::move(endpoint), std::move(connection), delay),
              "client session end");
    };
}

}  // namespace corvane::link
