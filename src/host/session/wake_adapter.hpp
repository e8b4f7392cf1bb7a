#pragma once

#include <optional>
#include <span>

#include "corvane/platform/network_adapters.hpp"
#include "corvane/protocol/window_bodies.hpp"

namespace corvane::host {

// The adapter whose addresses a client is given to wake this PC: up, not a loopback or tunnel,
// with a default gateway and a 6-byte hardware address that is not all zero; the lowest metric
// wins, the first listed on a tie. The wake token is left for the handshake to put in.
std::optional<protocol::WakeInfo> choose_wake_adapter(std::span<const platform::AdapterFacts> adapters);

// The same over the machine's adapters; none when none qualifies or they cannot be listed.
std::optional<protocol::WakeInfo> wake_adapter_info(platform::NetworkAdapters& adapters = platform::system_network_adapters());

}  // namespace corvane::host
