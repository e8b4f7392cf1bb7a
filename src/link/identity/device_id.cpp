/*
 * Converts device ids to and from hex text, with shortened forms that show only the first 4 key
 * bytes, as 8 digits.
 */
#include "corvane/link/device_id.hpp"

#include "corvane/link/hex.hpp"

namespace corvane::link {

std::string DeviceId::text() const { return hex_encode(key_); }

std::string short_id(const DeviceId& key) { return hex_encode(ByteView(key.bytes()).first(4)); }

std::string DeviceId::debug_text() const {
    return "DeviceId(" + hex_encode(ByteView(key_).first(4)) + "\u2026)";
}

std::expected<DeviceId, ConnectError> parse_device_id(std::string_view text) {
    // Text that does not decode to 32 bytes yields an error, never a partial id.
    const auto key = parse_hex32(text);
    if (!key) return std::unexpected(ConnectError::invalid("a device id is 64 hex digits"));
    return DeviceId(*key);
}

}  // namespace corvane::link
