/*
 * Makes and checks a text credential with which a host proves it holds the key behind its room.
 * host_authorization signs a label, the room and the time, and joins scheme, device id, time and
 * signature into one string. verify_host_authorization takes that string apart, derives the room
 * again from the device id and checks the signature over the same bytes. Both sides build those
 * bytes with signed_message, so a change there invalidates credentials already made.
 */
#include "corvane/link/host_authorization.hpp"

#include <charconv>

#include "corvane/link/derived.hpp"
#include "corvane/link/hex.hpp"

namespace corvane::link {
namespace {

using namespace std::literals;

constexpr auto kScheme = "Corvane "sv;
constexpr auto kLabel = "corvane host auth v1"sv;

Bytes signed_message(std::string_view room, std::string_view ts_text) {
    Bytes message;
    append(message, kLabel);
    append(message, room);
    append(message, ts_text);
    return message;
}

// Plain decimal digits, no sign, no leading zeros (but "0"), within 64 bits.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12x" is caught only by
    // comparing the end pointer.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string host_authorization(const Identity& host, std::uint64_t unix_seconds) {
    const auto room = room_id(host.device_id());
    const auto ts = std::to_string(unix_seconds);
    const auto signature = host.sign(signed_message(room, ts));
    return fmt::format("{}{}.{}.{}", kScheme, host.device_id().text(), ts, hex_encode(signature));
}

Result<HostAuthorization> verify_host_authorization(std::string_view value, std::string_view room,
                                                    std::uint64_t now_unix_seconds, std::uint64_t max_skew_seconds) {
    if (!value.starts_with(kScheme)) return fail("the authorization is not a host authorization");
    value.remove_prefix(kScheme.size());
    const auto first_dot = value.find('.');
    const auto last_dot = value.rfind('.');
    // With no dot both searches give npos, and with one dot both give the same place. Extra dots
    // land in the time part, as in "id.1.2.sig", where parse_decimal refuses "1.2".
    if (first_dot == std::string_view::npos || first_dot == last_dot) {
        return fail("the authorization is not a host authorization");
    }
    const auto id_text = value.substr(0, first_dot);
    const auto ts_text = value.substr(first_dot + 1, last_dot - first_dot - 1);
    const auto signature_text = value.substr(last_dot + 1);

    const auto key = parse_hex32(id_text);
    if (!key) return fail("the authorization's device id is not 64 hex digits");
    const auto ts = parse_decimal(ts_text);
    if (!ts) return fail("the authorization's time stamp is not a decimal number");
    const auto signature = parse_hex64(signature_text);
    if (!signature) return fail("the authorization's signature is not 128 hex digits");

    const DeviceId host(*key);
    const auto own_room = room_id(host);
    if (room != own_room) return fail("the authorization is for room {}, not {}", own_room, room);
    if (!verify_signature(host, signed_message(own_room, ts_text), *signature)) {
        return fail("the authorization's signature does not verify");
    }
    // Takes the smaller from the larger, since an unsigned difference would otherwise wrap. A
    // stamp of 100 at time 130 gives 30, which a limit of 30 still accepts.
    const auto skew = *ts > now_unix_seconds ? *ts - now_unix_seconds : now_unix_seconds - *ts;
    if (skew > max_skew_seconds) {
        return fail("the authorization was made {} s away from the service's clock", skew);
    }
    return HostAuthorization{host, *ts};
}

}  // namespace corvane::link
