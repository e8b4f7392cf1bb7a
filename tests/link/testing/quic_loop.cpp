/*
 * Drives a client and a server connection over virtual time, moving their packets through a queue
 * ordered by arrival. Each round of run_until collects events, tests the caller's condition, then
 * sends and delivers what is due; the clock moves only after a round in which nothing happened.
 * The server does not exist until an Initial packet from the client is delivered, so the loop
 * checks for it before each use. Loss and reordering draw from one seeded generator, so the same
 * seed and packet sequence give the same pattern.
 */
#include "link/testing/quic_loop.hpp"

#include <stdexcept>

#include <boost/asio/ip/address_v6.hpp>

namespace corvane::link::testing {

namespace {

// Gives 100::<last> with port 1, so placeholder(1) is [100::1]:1. The prefix 100::/64 is reserved
// for discarding traffic, so the address names no real host.
QuicAddress placeholder(std::uint8_t last) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    bytes[0] = 0x01;
    bytes[15] = last;
    return QuicAddress(boost::asio::ip::address_v6(bytes), 1);
}

}  // namespace

// Only the client is created here, and its first packets leave in the first step(). The server's
// config is kept until deliver() needs it.
QuicLoop::QuicLoop(std::shared_ptr<const QuicConfig> client_config, std::shared_ptr<const QuicConfig> server_config,
                   Network network)
    : server_config_(std::move(server_config)),
      network_(network),
      random_(network.seed),
      start_(QuicTime(std::chrono::hours(1))),
      now_(start_),
      client_address_(placeholder(0)),
      server_address_(placeholder(1)) {
    auto client = QuicConnection::connect(std::move(client_config), client_address_, server_address_, "corvane", now_);
    if (!client) throw std::runtime_error(client.error().chain_text());
    client_ = std::move(*client);
}

bool QuicLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const QuicTime deadline = now_ + limit;
    for (;;) {
        // Events come first so that `done` sees what the last step or timer caused. A condition
        // that already holds returns without moving the clock.
        collect_events();
        if (done()) return true;
        // Going round again at the same `now_` lets both sides finish reacting to this instant
        // before time jumps.
        if (step()) continue;
        const auto wakeup = next_wakeup();
        // The clock still advances to the deadline, so run_for(5 s) takes exactly 5 s of virtual
        // time even when the next timer is 8 s away or there is none.
        if (!wakeup || *wakeup > deadline) {
            now_ = std::max(now_, deadline);
            return false;
        }
        // A timer may already be overdue; the maximum keeps the clock from running backwards. Both
        // sides get on_timer, even if the wakeup was a packet's arrival.
        now_ = std::max(now_, *wakeup);
        client_->on_timer(now_);
        if (server_) server_->on_timer(now_);
    }
}

void QuicLoop::run_for(std::chrono::milliseconds duration) {
    run_until([] { return false; }, duration);
}

// Sends what both sides have to send and delivers what has arrived; false when neither did
// anything.
bool QuicLoop::step() {
    bool busy = flush(Side::Client);
    // flush() stands before `busy` because || would otherwise skip the server's sends whenever the
    // client had sent something.
    if (server_) busy = flush(Side::Server) || busy;
    // Packets with equal arrival times keep the order they were sent in. With zero latency, what
    // was flushed above is delivered in this same step.
    while (!in_flight_.empty() && in_flight_.begin()->first <= now_) {
        InFlight packet = std::move(in_flight_.begin()->second);
        in_flight_.erase(in_flight_.begin());
        deliver(std::move(packet));
        busy = true;
    }
    return busy;
}

bool QuicLoop::flush(Side from) {
    QuicConnection& connection = side(from);
    std::vector<std::uint8_t> buffer(kMaxPacketSize);
    bool sent = false;
    while (const std::size_t size = connection.write_packet(buffer, now_)) {
        sent = true;
        std::uniform_real_distribution<double> chance(0, 1);
        // A lost packet still counts as sent, as its sender cannot tell. The draw is below 1, so a
        // loss of 0 drops nothing and a loss of 1 drops everything.
        if (silenced[static_cast<int>(from)] || chance(random_) < network_.loss) continue;
        QuicTime arrival = now_ + network_.latency;
        // With a latency of 10 ms a held-back packet arrives after 21 ms instead of 10, so packets
        // sent less than 11 ms later overtake it. The extra millisecond makes this work at zero
        // latency too.
        if (chance(random_) < network_.reorder) arrival += network_.latency + std::chrono::milliseconds(1);
        const Side to = from == Side::Client ? Side::Server : Side::Client;
        in_flight_.emplace(arrival, InFlight{to, {buffer.begin(), buffer.begin() + size}});
    }
    return sent;
}

void QuicLoop::deliver(InFlight packet) {
    if (packet.to == Side::Client) {
        client_->receive(packet.bytes, now_);
        return;
    }
    if (server_) {
        server_->receive(packet.bytes, now_);
        return;
    }
    // Without a server, only an Initial can start one; other packets are dropped. accept() gets
    // the packet itself, so it is not passed to receive() as well.
    if (!QuicConnection::is_initial(packet.bytes)) return;
    auto server = QuicConnection::accept(server_config_, server_address_, client_address_, packet.bytes, now_);
    if (!server) throw std::runtime_error(server.error().chain_text());
    server_ = std::move(*server);
}

void QuicLoop::collect_events() {
    if (!collect) return;
    for (const Side from : {Side::Client, Side::Server}) {
        if (from == Side::Server && !server_) continue;
        QuicConnection& connection = side(from);
        while (auto event = connection.next_event()) {
            if (const auto* data = std::get_if<StreamData>(&*event)) {
                auto& received = received_[static_cast<int>(from)][data->id];
                received.bytes.insert(received.bytes.end(), data->bytes.begin(), data->bytes.end());
                received.fin = received.fin || data->fin;
                if (consume) connection.consume(data->id, data->bytes.size());
            }
            // Moving the event has to come last, since `data` points into it.
            events(from).push_back(std::move(*event));
        }
    }
}

std::optional<QuicTime> QuicLoop::next_wakeup() {
    std::optional<QuicTime> wakeup;
    const auto consider = [&](std::optional<QuicTime> time) {
        if (time && (!wakeup || *time < *wakeup)) wakeup = time;
    };
    consider(client_->next_timer());
    if (server_) consider(server_->next_timer());
    if (!in_flight_.empty()) consider(in_flight_.begin()->first);
    return wakeup;
}

bool QuicLoop::handshake_done(Side side) {
    for (const auto& event : events(side)) {
        if (std::holds_alternative<HandshakeCompleted>(event)) return true;
    }
    return false;
}

// The pointer leads into the event vector, so it may dangle once the loop collects more events or
// the test clears them.
const CloseCause* QuicLoop::close_cause(Side side) {
    for (const auto& event : events(side)) {
        if (const auto* closed = std::get_if<ConnectionClosed>(&event)) return &closed->cause;
    }
    return nullptr;
}

}  // namespace corvane::link::testing
