/*
 * Filters the listed network adapters, keeps the one with the lowest metric and writes its
 * addresses as text for a client's wake information.
 */
#include "session/wake_adapter.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvane::host {

namespace {

// The length check also guards the formatting below, which reads bytes 0 to 5 without checking
// again.
bool qualifies(const platform::AdapterFacts& adapter) {
    return adapter.up && !adapter.loopback_or_tunnel && adapter.has_gateway && adapter.hardware_address.size() == 6 &&
           std::ranges::any_of(adapter.hardware_address, [](std::uint8_t byte) { return byte != 0; });
}

}  // namespace

std::optional<protocol::WakeInfo> choose_wake_adapter(std::span<const platform::AdapterFacts> adapters) {
    const platform::AdapterFacts* chosen = nullptr;
    for (const auto& adapter : adapters) {
        if (!qualifies(adapter)) continue;
        // The strict comparison keeps the earlier adapter on a tie: metrics 25, 10, 10 choose the
        // second.
        if (chosen == nullptr || adapter.metric < chosen->metric) chosen = &adapter;
    }
    if (chosen == nullptr) return std::nullopt;
    const auto& mac = chosen->hardware_address;
    protocol::WakeInfo info;
    info.mac = fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    // Without a unicast address the adapter is still offered, with its MAC set and `ipv4` left at
    // its default.
    if (chosen->has_unicast) {
        const auto& ip = chosen->ipv4;
        info.ipv4 = fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]);
    }
    return info;
}

std::optional<protocol::WakeInfo> wake_adapter_info(platform::NetworkAdapters& adapters) {
    const auto listed = adapters.ipv4_adapters();
    return choose_wake_adapter(listed);
}

}  // namespace corvane::host
