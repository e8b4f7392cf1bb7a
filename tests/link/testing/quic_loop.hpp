#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "transport/quic_connection.hpp"

namespace corvane::link::testing {

// Two connections joined by an in-memory network with a virtual clock: packets take `latency`
// to arrive, a share of them is lost or held back behind later ones, and time jumps to the next
// timer whenever nothing else can happen.
struct Network {
    std::chrono::microseconds latency{0};
    double loss = 0;     // share of packets dropped
    double reorder = 0;  // share of packets delayed by a further latency + 1 ms
    std::uint32_t seed = 1;
};

class QuicLoop {
public:
    enum class Side { Client, Server };

    QuicLoop(std::shared_ptr<const QuicConfig> client_config, std::shared_ptr<const QuicConfig> server_config,
             Network network = {});

    QuicConnection& client() { return *client_; }
    QuicConnection* server() { return server_.get(); }
    QuicConnection& side(Side side) { return side == Side::Client ? *client_ : *server_; }
    QuicTime now() const { return now_; }
    std::chrono::nanoseconds elapsed() const { return now_ - start_; }

    // Runs until `done` holds (true) or until nothing can happen any more or `limit` of virtual
    // time has passed (false).
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs `duration` of virtual time.
    void run_for(std::chrono::milliseconds duration);

    // Every event each side reported, in order. Received stream data is consumed at once unless
    // `consume` is off; events stay with the connections while `collect` is off.
    std::vector<QuicEvent>& events(Side side) { return side == Side::Client ? client_events_ : server_events_; }
    bool consume = true;
    bool collect = true;
    // Packets sent by a silenced side are lost.
    bool silenced[2] = {false, false};

    struct Received {
        std::vector<std::uint8_t> bytes;
        bool fin = false;
    };
    // What a side received on one stream so far.
    const Received& stream(Side side, StreamId id) { return received_[static_cast<int>(side)][id]; }
    bool handshake_done(Side side);
    const CloseCause* close_cause(Side side);

private:
    struct InFlight {
        Side to;
        std::vector<std::uint8_t> bytes;
    };

    bool step();
    bool flush(Side side);
    void deliver(InFlight packet);
    void collect_events();
    std::optional<QuicTime> next_wakeup();

    std::shared_ptr<const QuicConfig> server_config_;
    Network network_;
    std::mt19937 random_;
    QuicTime start_;
    QuicTime now_;
    QuicAddress client_address_;
    QuicAddress server_address_;
    std::unique_ptr<QuicConnection> client_;
    std::unique_ptr<QuicConnection> server_;
    std::multimap<QuicTime, InFlight> in_flight_;
    std::vector<QuicEvent> client_events_;
    std::vector<QuicEvent> server_events_;
    std::map<StreamId, Received> received_[2];
};

}  // namespace corvane::link::testing
