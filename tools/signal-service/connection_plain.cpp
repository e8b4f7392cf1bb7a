/*
 * Serves a plain stream by passing it to serve_upgrade() with the state and slot.
 */
#include "connection.hpp"
#include "upgrade.hpp"

namespace corvane::signal {

boost::asio::awaitable<void> serve_connection(ServiceState& state, PlainStream stream, const ConnectionSlot& slot) {
    return serve_upgrade(state, std::move(stream), slot);
}

}  // namespace corvane::signal
