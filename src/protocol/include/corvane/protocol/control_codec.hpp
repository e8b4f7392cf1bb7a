#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "corvane/protocol/control_error.hpp"
#include "corvane/protocol/control_message.hpp"

namespace corvane::protocol {

// The message's envelope as compact JSON: {"b":body,"t":kind}, keys in byte order at every
// level, optional fields left out when absent, floats in their shortest form (non-finite as
// null), byte fields as padded base64. Never fails.
std::string encode_control(const ControlMessage& message);

// Reads one envelope, as an object {"t":kind,"b":body} or an array [kind, body]. Pure; any
// input, however broken, gives a message or an error.
std::expected<ControlMessage, ControlError> decode_control(std::string_view bytes);
std::expected<ControlMessage, ControlError> decode_control(std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol
