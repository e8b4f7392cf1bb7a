#pragma once

// An in-process stand-in for the signalling service's relay, for tests: it drains the relay-out
// queues of one host Mux and its client Muxes, packs them into relay batches as the endpoints'
// service loops do, passes them on as the service does (a client's batch reaches the host with
// the client's peer id in front; a host's batch reaches the client named by its prefix, without
// it) and hands them to deliver_relayed.
//
// A filter sees every datagram before it is packed and may drop it, hold it (until
// release_held(), which delivers the held ones newest first: a deterministic reordering) or
// delay it. A tap sees every batch as the service sees it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/timer.hpp"
#include "paths/mux.hpp"

namespace corvane::test {

enum class PumpDirection : std::uint8_t { ToHost, ToClient };

struct PumpVerdict {
    enum class Kind : std::uint8_t { Pass, Drop, Hold, Delay };
    Kind kind = Kind::Pass;
    Clock::duration delay{};

    static PumpVerdict pass() { return {}; }
    static PumpVerdict drop() { return {Kind::Drop}; }
    static PumpVerdict hold() { return {Kind::Hold}; }
    static PumpVerdict delay_by(Clock::duration d) { return {Kind::Delay, d}; }
};

struct PumpPacket {
    PumpDirection direction;
    link::PeerId peer;  // the client the datagram comes from or goes to
    std::span<const std::uint8_t> bytes;
    std::uint64_t index;  // counts the datagrams between this client and the host, per direction
};

using PumpFilter = std::function<PumpVerdict(const PumpPacket&)>;
using PumpTap = std::function<void(PumpDirection, std::span<const std::uint8_t> message)>;

class RelayPump {
public:
    RelayPump(asio::any_io_executor executor, std::shared_ptr<link::Mux> host,
              Receiver<link::RelayDatagram> host_relay_out);
    ~RelayPump();
    RelayPump(const RelayPump&) = delete;
    RelayPump& operator=(const RelayPump&) = delete;

    // Joins a client Mux whose batches the service knows under `peer`.
    void add_client(const link::PeerId& peer, std::shared_ptr<link::Mux> client,
                    Receiver<link::RelayDatagram> client_relay_out);

    // Set before traffic flows, or from the filter's own thread.
    void set_filter(PumpFilter filter);
    void set_tap(PumpTap tap);

    // Delivers every held datagram, the last held first.
    void release_held();
    std::size_t held() const;

    struct State;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
    std::vector<TaskHandle> tasks_;
};

}  // namespace corvane::test
