#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "corvane/link/bytes.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/device_id.hpp"

// Values that both ends of a link compute from keys and secrets instead of exchanging them. Each
// derivation hashes a fixed ASCII label first, so no two of them can ever collide.
namespace corvane::link {

using RoomKey = ByteArray<16>;
using Mac = ByteArray<32>;

// The host's room on the signalling service: the first 16 bytes of SHA-256("corvane room v1" ||
// host key).
RoomKey room_key(const DeviceId& host);
// The room key as 32 lower-case hex digits, the room id of the service's paths.
std::string room_id(const DeviceId& host);

// The token that lets a client ask the service to wake the host: 64 lower-case hex digits of
// SHA-256("corvane wake token v1" || the host's identity secret). It lasts as long as the identity.
std::string wake_token(std::span<const std::uint8_t, 32> identity_secret);

// The id under which the service knows a wake token's listeners: 32 lower-case hex digits of the
// first 16 bytes of SHA-256("corvane wake v1" || token bytes). The token must be exactly 64 hex
// digits; otherwise Invalid "a wake token is 64 hex digits".
std::expected<std::string, ConnectError> wake_id(std::string_view wake_token);

// The six digits that two people compare while pairing, host key first: the first 8 bytes of
// SHA-256("corvane pair code v1" NUL || host || client), big-endian, modulo 1,000,000, with
// leading zeros.
std::string pairing_code(const DeviceId& host, const DeviceId& client);

// The pairing code of two device ids given as text (64 hex digits each, either case); otherwise
// Invalid "a device id is 64 hex digits".
std::expected<std::string, ConnectError> pairing_code_from_ids(std::string_view host, std::string_view client);

// The device id (64 lower-case hex digits) that an identity secret makes; the secret must be 32
// bytes, otherwise Invalid "an identity secret is 32 bytes".
std::expected<std::string, ConnectError> device_id_of_secret(ByteView identity_secret);

// What a pairing client proves it read the pairing link with: HMAC-SHA256 keyed by the pairing
// secret over "corvane pair v1" NUL || host || client.
Mac pairing_proof(std::span<const std::uint8_t, 16> pairing_secret, const DeviceId& host, const DeviceId& client);

// The MAC of one candidate round: HMAC-SHA256 keyed by the session's cands key over "corvane
// cands v1" NUL, the sender's role byte (1 host, 0 client), the round as 8 bytes big-endian and
// the candidate texts joined with ",". The role byte keeps a round from being played back to the
// side that made it.
Mac cands_mac(std::span<const std::uint8_t, 32> cands_key, std::uint8_t role, std::uint64_t round,
              std::span<const std::string> candidates);

// HMAC-SHA256 (RFC 2104) with a key of any length over the concatenation of the parts, in order.
Mac hmac_sha256(ByteView key, std::span<const ByteView> parts);
Mac hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

}  // namespace corvane::link
