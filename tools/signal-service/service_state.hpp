#pragma once

#include <cstddef>
#include <map>
#include <optional>

#include <boost/asio/ip/address.hpp>

#include "rooms.hpp"
#include "server.hpp"
#include "wake_board.hpp"

// What every connection of the service shares: its options, its rooms and wake board, and the
// count of open connections. It all lives on the service's one thread, so nothing here locks.
namespace corvane::signal {

struct ServiceState {
    explicit ServiceState(ServerOptions opts)
        : options(std::move(opts)), rooms(options.rooms), wake(options.wake) {}

    ServerOptions options;
    Rooms rooms;
    WakeBoard wake;
    std::size_t connections = 0;
    std::map<boost::asio::ip::address, std::size_t> per_address;
};

// Counts one connection for as long as it lives, against the service and against its client
// address (client_address of where it comes from).
class ConnectionSlot {
public:
    ConnectionSlot(ServiceState& state, const boost::asio::ip::address& remote);
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // Asked once the request is read: the limits hold for the connections open by then.
    std::optional<Refusal> over_limit() const;

    const boost::asio::ip::address& client() const { return address_; }

private:
    ServiceState& state_;
    boost::asio::ip::address address_;
};

}  // namespace corvane::signal
