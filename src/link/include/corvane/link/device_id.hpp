#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane/link/bytes.hpp"
#include "corvane/link/connect_error.hpp"

namespace corvane::link {

// A device's 32-byte Ed25519 public key: the id by which hosts are dialled, devices are paired
// and certificates are pinned.
class DeviceId {
public:
    DeviceId() { key_.fill(0); }
    explicit DeviceId(const ByteArray<32>& key) : key_(key) {}

    const ByteArray<32>& bytes() const { return key_; }

    // 64 lower-case hex digits.
    std::string text() const;
    // "DeviceId(0123abcd…)": the first 4 bytes only, for log lines.
    std::string debug_text() const;

    friend auto operator<=>(const DeviceId&, const DeviceId&) = default;

private:
    ByteArray<32> key_;
};

// A device id's text: exactly 64 hex digits in either case; otherwise Invalid "a device id is 64
// hex digits".
std::expected<DeviceId, ConnectError> parse_device_id(std::string_view text);

// The first 8 hex digits of a device key, by which log lines name a device.
std::string short_id(const DeviceId& key);

}  // namespace corvane::link

template <>
struct std::hash<corvane::link::DeviceId> {
    std::size_t operator()(const corvane::link::DeviceId& id) const noexcept {
        // The key is a uniformly distributed curve point encoding; its first bytes hash well enough.
        std::size_t value;
        std::memcpy(&value, id.bytes().data(), sizeof value);
        return value;
    }
};

// "{}" writes the text form.
template <>
struct fmt::formatter<corvane::link::DeviceId> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::link::DeviceId& id, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.text(), ctx);
    }
};
