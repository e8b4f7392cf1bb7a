/*
 * Counts open connections in total and per client address, from a slot's construction to its
 * destruction.
 */
#include "service_state.hpp"

#include <utility>

#include "client_address.hpp"

namespace corvane::signal {

ConnectionSlot::ConnectionSlot(ServiceState& state, const boost::asio::ip::address& remote)
    : state_(state), address_(client_address(remote)) {
    ++state_.connections;
    ++state_.per_address[address_];
}

ConnectionSlot::~ConnectionSlot() {
    --state_.connections;
    // Erasing at zero keeps the map to addresses with open connections.
    if (--state_.per_address[address_] == 0) state_.per_address.erase(address_);
}

std::optional<Refusal> ConnectionSlot::over_limit() const {
    // The slot has already counted itself, hence ">": with a limit of 256, the 257th is refused.
    if (state_.connections > state_.options.max_connections) return Refusal{503, "busy"};
    if (state_.per_address.at(address_) > state_.options.max_per_address) return Refusal{429, "too_many_connections"};
    return std::nullopt;
}

}  // namespace corvane::signal
