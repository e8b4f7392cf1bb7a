#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "corvane/link/connect_error.hpp"

namespace corvane::client {

// The six-digit code that the host shows for this device's pairing request, worked out from a
// pairing link ("corvane://pair?...") and this device's 32-byte identity secret; or the error of
// the link reader or of the identity, unchanged.
std::expected<std::string, link::ConnectError> pairing_code_for_link(std::string_view link,
                                                                      std::span<const std::uint8_t> identity_secret);

}  // namespace corvane::client
