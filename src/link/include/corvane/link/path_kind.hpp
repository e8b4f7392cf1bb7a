#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::link {

// Over what a session's QUIC packets travel now: the signalling service's relay, or a direct
// UDP path to a private or link-local address, a public IPv6 address, a public IPv4 address or
// a loopback address. Every session starts on the relay.
enum class PathKind : std::uint8_t { Relay, DirectLocal, DirectIpv6, DirectInternet, Loopback };

// The variant's name, e.g. "DirectLocal".
std::string_view debug_text(PathKind kind);

// The kind as people read it: "relay", "direct (LAN)", "direct (IPv6)", "direct (internet)" or
// "loopback".
std::string_view display_text(PathKind kind);

}  // namespace corvane::link
