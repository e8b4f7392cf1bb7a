#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"

namespace corvane::link {

// The value of the Authorization header with which a host claims its room on the signalling
// service: "Corvane {id}.{ts}.{sig}", the host's id as 64 hex digits, the Unix time in whole
// seconds in decimal, and the Ed25519 signature over "corvane host auth v1" || room id text ||
// ts text as 128 hex digits. Made anew for every connection attempt.
std::string host_authorization(const Identity& host, std::uint64_t unix_seconds);

// A host authorization that the service accepted: whose room it claims and when it was made.
struct HostAuthorization {
    DeviceId host;
    std::uint64_t unix_seconds;
};

// The service's check of a host authorization for the room `room` (32 lower-case hex digits of
// its path): the value has the form above, the room is the signer's own, the signature verifies,
// and the time stamp lies within `max_skew_seconds` of `now_unix_seconds` either way. Hex is read
// in either case; the time stamp must be plain decimal digits without leading zeros.
Result<HostAuthorization> verify_host_authorization(std::string_view value, std::string_view room,
                                                    std::uint64_t now_unix_seconds, std::uint64_t max_skew_seconds);

}  // namespace corvane::link
