#include "host/host_service.hpp"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/retry_delay.hpp"
#include "common/service_connect_error.hpp"
#include "common/service_url.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/host_authorization.hpp"
#include "corvane/link/service_frame.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "host/host_link_state.hpp"
#include "signalling/relay_batch.hpp"
#include "host/host_log.hpp"

namespace corvane::link {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::uint16_t kCloseReplacedByHost = 4001;
constexpr std::size_t kPumpQueueCapacity = 64;

// How one connection ended: lost (with the close frame's code, when one came), or closed by this
// end because the computer sleeps or the host stops.
struct Lost {
    std::optional<std::uint16_t> close_code;
};
struct Asleep {};
using SocketEnd = std::variant<Lost, Asleep>;

// What the pump of one connection waits for; each source is fed by a task of its own, so that
// no item is lost to a race between the waits.
struct CloseRaised {};
struct FromSocket {
    ServiceMessage message;
};
struct FrameOut {
    std::string text;
};
struct RelayOut {
    std::vector<RelayDatagram> datagrams;
};
struct Tick {};
using PumpEvent = std::variant<CloseRaised, FromSocket, FrameOut, RelayOut, Tick>;

// Raises the connection's close flag once the host stops or the computer goes to sleep.
asio::awaitable<void> sleep_watcher(WatchReceiver<bool> stop, WatchReceiver<bool> asleep, Sender<PumpEvent> events) {
    while (!stop.get() && !asleep.get()) {
        auto stop_changed = stop.changed();
        auto asleep_changed = asleep.changed();
        const auto woken = co_await (std::move(stop_changed) || std::move(asleep_changed));
        const bool alive = std::visit([](bool changed) { return changed; }, woken);
        if (!alive) co_return;
    }
    PumpEvent raised = CloseRaised{};
    co_await events.send(std::move(raised));
}

asio::awaitable<void> read_socket(std::shared_ptr<ServiceSocket> socket, Sender<PumpEvent> events) {
    for (;;) {
        ServiceMessage message = co_await socket->read();
        const bool closed = message.kind == ServiceMessage::Kind::Closed;
        PumpEvent event = FromSocket{std::move(message)};
        const bool sent = co_await events.send(std::move(event));
        if (closed || !sent) co_return;
    }
}

asio::awaitable<void> forward_frames(Receiver<std::string>& frames, Sender<PumpEvent> events) {
    for (;;) {
        auto text = co_await frames.recv();
        if (!text) co_return;
        PumpEvent event = FrameOut{std::move(*text)};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

// Told to the relay forwarder each time the pump has written the datagrams it was handed.
struct RelayWritten {};

// One wake-up takes up to kRelayTurn datagrams, so that a burst leaves in few binary messages.
// The next turn is taken only once the pump has written the last: what a slow socket cannot take
// meanwhile waits in the bounded relay queue, which drops what does not fit, and not in the
// pump's own queue.
asio::awaitable<void> forward_relay(Receiver<RelayDatagram>& relay, Sender<PumpEvent> events,
                                    Receiver<RelayWritten> written) {
    for (;;) {
        auto first = co_await relay.recv();
        if (!first) co_return;
        std::vector<RelayDatagram> datagrams;
        datagrams.push_back(std::move(*first));
        while (datagrams.size() < kRelayTurn) {
            auto next = relay.try_recv();
            if (!next) break;
            datagrams.push_back(std::move(*next));
        }
        PumpEvent event = RelayOut{std::move(datagrams)};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
        const auto done = co_await written.recv();
        if (!done) co_return;
    }
}

asio::awaitable<void> forward_ticks(Clock::duration period, Sender<PumpEvent> events) {
    Interval interval(period, Clock::now() + period);
    for (;;) {
        co_await interval.tick();
        PumpEvent event = Tick{};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

template <class T>
void discard_waiting(Receiver<T>& queue) {
    while (queue.try_recv()) {
    }
}

// How the service closed the socket, as a person reads it in the log.
std::string close_code_text(const std::optional<std::uint16_t>& code) {
    return code ? fmt::format("close code {}", *code) : std::string("closed without a code");
}

class ServiceLoop {
public:
    ServiceLoop(std::shared_ptr<HostLinkState> state, Receiver<std::string> frames, Receiver<RelayDatagram> relay,
                ServiceOptions options, asio::strand<asio::any_io_executor> strand)
        : state_(std::move(state)),
          frames_(std::move(frames)),
          relay_(std::move(relay)),
          options_(std::move(options)),
          strand_(std::move(strand)),
          stop_(state_->watch_stop()),
          asleep_(state_->watch_asleep()),
          room_url_(room_socket_url(state_->fixed().service_url, room_id(state_->identity().device_id()), false)) {}

    asio::awaitable<void> run() {
        while (co_await wait_until_awake()) {
            // Wiped when the attempt is over.
            const SecretText authorization(host_authorization(state_->identity(), unix_seconds()));
            auto connected = co_await connect(authorization.text());
            if (!connected) break;
            std::optional<Clock::duration> pending_delay;
            if (auto* socket = std::get_if<ServiceSocket>(&*connected)) {
                const SocketEnd end = co_await serve(std::move(*socket));
                if (std::holds_alternative<Asleep>(end)) {
                    if (stop_.get()) break;
                    log::info(kHostLog, "closed the service socket while the computer sleeps");
                    state_->publish_link_status();
                    continue;
                }
                const auto code = std::get<Lost>(end).close_code;
                if (code == kCloseReplacedByHost) {
                    log::warn(kHostLog, "another host with this identity took the room: stopped");
                    set_service_error("replaced");
                    break;
                }
                log::info(kHostLog, "lost the service socket ({})", close_code_text(code));
                state_->publish_link_status();
            } else {
                pending_delay = refused(std::get<ServiceConnectError>(*connected));
            }
            const auto delay = pending_delay ? *pending_delay : Clock::duration(retry_delay(attempt_));
            if (!co_await sleep_unless_stopped(delay)) break;
        }
        state_->locked([](HostCore& core, const HostNow& now, HostEffects& out) {
            core.set_service_connected(false);
            core.publish_status(now, out);
        });
    }

private:
    using Attempt = std::variant<ServiceSocket, ServiceConnectError>;

    std::uint64_t unix_seconds() const {
        if (options_.unix_seconds) return options_.unix_seconds();
        return protocol::unix_time_micros() / 1'000'000;
    }

    // False when the host stops first. A wake starts the back-off over.
    asio::awaitable<bool> wait_until_awake() {
        if (stop_.get()) co_return false;
        while (asleep_.get()) {
            auto stop_changed = stop_.changed();
            auto asleep_changed = asleep_.changed();
            const auto woken = co_await (std::move(stop_changed) || std::move(asleep_changed));
            if (woken.index() == 0) co_return false;
            if (!asleep_.get()) attempt_ = 0;
        }
        co_return !stop_.get();
    }

    // None when the host stopped during the attempt.
    asio::awaitable<std::optional<Attempt>> connect(const std::string& authorization) {
        auto attempt = connect_service_with_timeout(room_url_, authorization, options_.times.connect_bound);
        auto stop_changed = stop_.changed();
        auto result = co_await (std::move(attempt) || std::move(stop_changed));
        if (result.index() == 1) co_return std::nullopt;
        auto connected = std::move(std::get<0>(result));
        if (!connected) co_return Attempt(std::in_place_type<ServiceConnectError>, std::move(connected.error()));
        co_return Attempt(std::in_place_type<ServiceSocket>, std::move(*connected));
    }

    // The fixed wait after a refusal of the authorization; none for other failures.
    std::optional<Clock::duration> refused(const ServiceConnectError& error) {
        if (error.kind == ServiceConnectError::Kind::Refused && error.status == 403) {
            log::warn(kHostLog, "the service refused the host's signed authorization (is the clock right?)");
            set_service_error("forbidden");
            return options_.times.forbidden_retry;
        }
        log::info(kHostLog, "couldn't reach the service: {}", fmt_service_connect_error(error));
        return std::nullopt;
    }

    void set_service_error(std::string error) {
        state_->locked([&](HostCore& core, const HostNow& now, HostEffects& out) {
            core.set_service_error(std::move(error));
            core.publish_status(now, out);
        });
    }

    asio::awaitable<bool> sleep_unless_stopped(Clock::duration delay) {
        auto sleep = sleep_for(delay);
        auto stop_changed = stop_.changed();
        const auto result = co_await (std::move(sleep) || std::move(stop_changed));
        co_return result.index() == 0 && !stop_.get();
    }

    asio::awaitable<SocketEnd> serve(ServiceSocket connected) {
        discard_waiting(frames_);
        discard_waiting(relay_);
        state_->locked([](HostCore& core, const HostNow& now, HostEffects& out) {
            core.set_service_connected(true);
            core.set_service_error(std::nullopt);
            core.publish_status(now, out);
        });
        log::info(kHostLog, "connected to the service");
        attempt_ = 0;

        auto socket = std::make_shared<ServiceSocket>(std::move(connected));
        auto events = channel<PumpEvent>(kPumpQueueCapacity);
        auto& events_tx = events.first;
        auto written = channel<RelayWritten>(1);
        SocketEnd end;
        {
            // The tasks of this connection; some borrow the loop's queues, so the loop waits
            // for their end before it goes on.
            TaskGroup feeders;
            feeders.add(spawn_on(strand_, sleep_watcher(stop_, asleep_, events_tx), "service sleep watcher"));
            feeders.add(spawn_on(strand_, read_socket(socket, events_tx), "service reader"));
            feeders.add(spawn_on(strand_, forward_frames(frames_, events_tx), "service frames"));
            feeders.add(spawn_on(strand_, forward_relay(relay_, events_tx, std::move(written.second)), "service relay"));
            feeders.add(spawn_on(strand_, forward_ticks(options_.times.ping, events_tx), "service ping"));
            end = co_await pump(*socket, events.second, written.first);
            if (std::holds_alternative<Asleep>(end)) {
                auto close = socket->close();
                co_await with_timeout(options_.times.close_send, std::move(close));
            }
            co_await feeders.stop();
        }
        state_->locked([](HostCore& core, const HostNow&, HostEffects& out) { core.forget_room(out); });
        co_return end;
    }

    asio::awaitable<SocketEnd> pump(ServiceSocket& socket, Receiver<PumpEvent>& events, Sender<RelayWritten>& written) {
        const auto mux = state_->mux();
        auto last_received = Clock::now();
        for (;;) {
            if (stop_.get() || asleep_.get()) co_return Asleep{};
            auto event = co_await events.recv();
            if (!event) co_return Lost{};
            // Raised once the host stopped or the computer went to sleep, even when it woke
            // again since.
            if (std::holds_alternative<CloseRaised>(*event)) co_return Asleep{};
            if (auto* from = std::get_if<FromSocket>(&*event)) {
                last_received = Clock::now();
                if (auto end = take_in(from->message, mux)) co_return *end;
            } else if (auto* frame = std::get_if<FrameOut>(&*event)) {
                const auto sent = co_await socket.send_text(frame->text);
                if (!sent) co_return co_await lost_on_write(events);
            } else if (auto* relay = std::get_if<RelayOut>(&*event)) {
                const bool sent = co_await send_relay(socket, relay->datagrams);
                if (!sent) co_return co_await lost_on_write(events);
                written.try_send(RelayWritten{});
            } else {
                if (Clock::now() - last_received > options_.times.silence) co_return Lost{};
                const auto sent = co_await socket.send_text(kPingText);
                if (!sent) co_return co_await lost_on_write(events);
            }
        }
    }

    // A write fails at once when the socket is closing, and it may be closing because the
    // service's close frame just came in: the reader then still brings the frame's code, which
    // tells a host that another one replaced (and that must stop) from one that lost its
    // connection (and connects again). Whatever else waits meanwhile is dropped with the socket.
    asio::awaitable<SocketEnd> lost_on_write(Receiver<PumpEvent>& events) {
        const auto deadline = Clock::now() + options_.times.close_send;
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) co_return Lost{};
            auto event = co_await events.recv_for(left);
            if (!event || !*event) co_return Lost{};
            if (std::holds_alternative<CloseRaised>(**event)) co_return Asleep{};
            const auto* from = std::get_if<FromSocket>(&**event);
            if (from && from->message.kind == ServiceMessage::Kind::Closed) co_return Lost{from->message.close_code};
        }
    }

    std::optional<SocketEnd> take_in(const ServiceMessage& message, const std::shared_ptr<Mux>& mux) {
        switch (message.kind) {
            case ServiceMessage::Kind::Closed: return Lost{message.close_code};
            case ServiceMessage::Kind::Text:
                if (message.data != kPongText) state_->on_service_frame(message.data);
                return std::nullopt;
            case ServiceMessage::Kind::Binary: {
                const auto bytes = as_bytes(message.data);
                const auto relayed = split_host_relay_message(bytes);
                if (relayed && mux) mux->deliver_relayed(relayed->first, relayed->second);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    static asio::awaitable<bool> send_relay(ServiceSocket& socket, const std::vector<RelayDatagram>& datagrams) {
        for (const auto& batch : pack_relay_batches(datagrams)) {
            const auto sent = co_await socket.send_binary(batch);
            if (!sent) co_return false;
        }
        co_return true;
    }

    const std::shared_ptr<HostLinkState> state_;
    Receiver<std::string> frames_;
    Receiver<RelayDatagram> relay_;
    const ServiceOptions options_;
    const asio::strand<asio::any_io_executor> strand_;
    WatchReceiver<bool> stop_;
    WatchReceiver<bool> asleep_;
    const boost::urls::url room_url_;
    std::uint64_t attempt_ = 0;
};

}  // namespace

asio::awaitable<void> host_service_loop(std::shared_ptr<HostLinkState> state, Receiver<std::string> frames,
                                        Receiver<RelayDatagram> relay, ServiceOptions options) {
    // The socket's reads and writes come from tasks of one strand: this task's own.
    const auto executor = co_await asio::this_coro::executor;
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        ServiceLoop loop(std::move(state), std::move(frames), std::move(relay), std::move(options), *strand);
        co_await loop.run();
        co_return;
    }
    auto strand = asio::make_strand(executor);
    ServiceLoop loop(std::move(state), std::move(frames), std::move(relay), std::move(options), strand);
    auto run = loop.run();
    co_await asio::co_spawn(strand, std::move(run), asio::use_awaitable);
}

}  // namespace corvane::link
