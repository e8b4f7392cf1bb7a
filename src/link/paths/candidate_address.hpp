#pragma once

#include <optional>
#include <string_view>

#include "corvane/link/path_kind.hpp"
#include "paths/socket_address.hpp"

// The address rules that gathering, the mux and the path task share.
namespace corvane::link {

// The address with an IPv4-mapped IPv6 address (::ffff:a.b.c.d) turned into plain IPv4, port
// kept; every other address unchanged (an IPv4-compatible ::a.b.c.d too).
SocketAddress canonical_address(const SocketAddress& address);

// Whether a peer's candidate, or the source of a probe, may be probed and used: never port 0,
// unspecified, multicast, link-local, documentation or reserved addresses, nor the placeholder
// range 100::/16 the mux gives QUIC; loopback only when `allow_loopback` is set. Private and
// shared (100.64.0.0/10) ranges are usable.
bool usable_candidate(const SocketAddress& address, bool allow_loopback);

// The kind of a direct path to the address (never Relay): loopback; private, unique-local or
// link-local addresses are DirectLocal; other IPv6 is DirectIpv6, other IPv4 DirectInternet.
PathKind path_kind_of(const SocketAddress& address);

// A candidate's text as a cands round carries it: "a.b.c.d:port" or "[IPv6 address]:port".
// An IPv4-mapped address comes back as plain IPv4, the form probe sources take. None for
// anything else, host names included.
std::optional<SocketAddress> parse_candidate_text(std::string_view text);

}  // namespace corvane::link
