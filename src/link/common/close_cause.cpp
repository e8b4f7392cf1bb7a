/*
 * Turns the record of how a QUIC connection ended into readable text, and turns that text into the
 * error a connecting client reports. The numeric code is named first, then wrapped in a phrase for
 * who ended the connection, with the reason phrase appended. The client's error is chosen partly
 * by searching this finished text, so changing the wording or a table entry can change which error
 * results. Nothing here keeps state.
 */
#include "common/close_cause.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace corvane::link {
namespace {

// What this side's device verifier says when the host's certificate carries another key.
constexpr std::string_view kUnexpectedDeviceId = "unexpected device id";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Transport error codes of QUIC (RFC 9000, section 20.1).
constexpr std::array<std::string_view, 0x11> kTransportNames = {
    "NO_ERROR",
    "INTERNAL_ERROR",
    "CONNECTION_REFUSED",
    "FLOW_CONTROL_ERROR",
    "STREAM_LIMIT_ERROR",
    "STREAM_STATE_ERROR",
    "FINAL_SIZE_ERROR",
    "FRAME_ENCODING_ERROR",
    "TRANSPORT_PARAMETER_ERROR",
    "CONNECTION_ID_LIMIT_ERROR",
    "PROTOCOL_VIOLATION",
    "INVALID_TOKEN",
    "APPLICATION_ERROR",
    "CRYPTO_BUFFER_EXCEEDED",
    "KEY_UPDATE_ERROR",
    "AEAD_LIMIT_REACHED",
    "NO_VIABLE_PATH",
};

// TLS alert descriptions (RFC 8446, section 6) that a TLS 1.3 peer may send.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 25> kAlertNames = {{
    {0, "close_notify"},
    {10, "unexpected_message"},
    {20, "bad_record_mac"},
    {22, "record_overflow"},
    {40, "handshake_failure"},
    {42, "bad_certificate"},
    {43, "unsupported_certificate"},
    {44, "certificate_revoked"},
    {45, "certificate_expired"},
    {46, "certificate_unknown"},
    {47, "illegal_parameter"},
    {48, "unknown_ca"},
    {49, "access_denied"},
    {50, "decode_error"},
    {51, "decrypt_error"},
    {70, "protocol_version"},
    {71, "insufficient_security"},
    {80, "internal_error"},
    {86, "inappropriate_fallback"},
    {90, "user_canceled"},
    {109, "missing_extension"},
    {110, "unsupported_extension"},
    {112, "unrecognized_name"},
    {116, "certificate_required"},
    {120, "no_application_protocol"},
}};

// Alert numbers are sparse, so the table is scanned rather than indexed. A number it lacks is
// written in decimal: 41 gives "41".
std::string alert_name(std::uint8_t alert) {
    for (const auto& [number, name] : kAlertNames) {
        if (number == alert) return std::string(name);
    }
    return fmt::format("{}", alert);
}

// An empty reason leaves the text as it is, so no trailing colon appears.
std::string with_reason(std::string text, const std::string& reason) {
    if (reason.empty()) return text;
    return text + ": " + reason;
}

}  // namespace

std::string transport_error_name(std::uint64_t code) {
    // The code is itself the index, so the table's order must follow the code numbers without
    // gaps. Its 0x11 entries cover codes 0 to 0x10.
    if (code < kTransportNames.size()) return std::string(kTransportNames[code]);
    // The low byte of this range is the TLS alert, so the subtraction always fits in eight bits.
    // For example, 0x128 leaves 40, which is named handshake_failure.
    if (code >= 0x100 && code <= 0x1ff) {
        return fmt::format("CRYPTO_ERROR {:#x} (TLS alert {})", code,
                           alert_name(static_cast<std::uint8_t>(code - 0x100)));
    }
    return fmt::format("transport error {:#x}", code);
}

std::string close_cause_text(const CloseCause& cause) {
    switch (cause.kind) {
        case CloseCause::Kind::LocalTransport:
            return with_reason(transport_error_name(cause.code), cause.reason);
        case CloseCause::Kind::LocalApplication:
            return with_reason(fmt::format("closed here with code {}", cause.code), cause.reason);
        case CloseCause::Kind::PeerTransport:
            return with_reason("aborted by the peer: " + transport_error_name(cause.code), cause.reason);
        case CloseCause::Kind::PeerApplication:
            return with_reason(fmt::format("closed by the peer with code {}", cause.code), cause.reason);
        // The code and reason are ignored for a time-out, and likewise for a stateless reset,
        // which leaves the switch for the last return.
        case CloseCause::Kind::IdleTimeout:
            return "timed out";
        case CloseCause::Kind::StatelessReset:
            break;
    }
    return "reset by the peer";
}

ConnectError connect_error_from_quic(const CloseCause& cause) {
    const auto text = close_cause_text(cause);
    // The match relies on the verifier's wording arriving in the reason and on close_cause_text
    // copying it unchanged. If the constant and that wording drift apart, the failure falls
    // through to the general closed error.
    if (cause.kind == CloseCause::Kind::LocalTransport && contains(text, kUnexpectedDeviceId)) {
        return ConnectError::rejected("the host's identity did not match");
    }
    // The host's TLS refusing this device's certificate reaches us only as a TLS alert number
    // inside a CRYPTO_ERROR code, whose text names it.
    if (cause.kind == CloseCause::Kind::PeerTransport && (contains(text, "crypto") || contains(text, "CRYPTO"))) {
        return ConnectError::rejected("the host refused this device's certificate");
    }
    if (cause.kind == CloseCause::Kind::IdleTimeout) return ConnectError::timed_out();
    // Causes not picked out above, such as application closes and stateless resets, keep their
    // full text here.
    return ConnectError::closed(text);
}

}  // namespace corvane::link
