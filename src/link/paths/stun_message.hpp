#pragma once

// The STUN Binding transaction (RFC 5389) as the link uses it, without authentication: a
// 20-byte request out, the mapped address read from the success response.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/link/bytes.hpp"
#include "paths/socket_address.hpp"

namespace corvane::link {

using StunTransactionId = ByteArray<12>;

inline constexpr std::size_t kStunHeaderLength = 20;
inline constexpr std::array<std::uint8_t, 4> kStunMagicCookie{0x21, 0x12, 0xA4, 0x42};

// The Binding request: type 0x0001, length 0, the magic cookie and the transaction id.
std::array<std::uint8_t, kStunHeaderLength> stun_binding_request(const StunTransactionId& id);

// Whether a datagram looks like a Binding success response: at least 20 bytes, starting 01 01,
// the magic cookie in bytes 4 to 7 (the length field is not looked at).
bool looks_like_stun_binding_response(ByteView datagram);

// Bytes 8 to 19 of a datagram that looks like a Binding success response.
StunTransactionId stun_transaction_id(ByteView datagram);

// The address of the first MAPPED-ADDRESS or XOR-MAPPED-ADDRESS attribute of a Binding success
// response to the transaction `id`; nothing for anything else.
std::optional<SocketAddress> parse_binding_response(ByteView datagram,
                                                    const StunTransactionId& id);

}  // namespace corvane::link
