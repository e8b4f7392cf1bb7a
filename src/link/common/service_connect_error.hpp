#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/link/connect_error.hpp"

namespace corvane::link {

// Why opening a WebSocket to the signalling service failed.
struct ServiceConnectError {
    enum class Kind : std::uint8_t {
        // The service answered the upgrade with an HTTP answer other than the switch of protocols.
        Refused,
        // No socket: name resolution, TCP, TLS, or a handshake failure that is no HTTP refusal.
        Unreachable,
        // The 10 s deadline passed before the socket was open.
        TimedOut,
    };

    static ServiceConnectError refused(std::uint16_t status, std::string code) {
        return {Kind::Refused, status, std::move(code), {}};
    }
    static ServiceConnectError unreachable(std::string text) { return {Kind::Unreachable, 0, {}, std::move(text)}; }
    static ServiceConnectError timed_out() { return {Kind::TimedOut, 0, {}, {}}; }

    Kind kind;
    std::uint16_t status;  // Refused only
    std::string code;      // Refused only; possibly empty
    std::string text;      // Unreachable only

    friend bool operator==(const ServiceConnectError&, const ServiceConnectError&) = default;
};

// The refusal code in the body of the service's HTTP refusal: the string member "error" of a
// body that is exactly one JSON object (white space around it allowed); the empty text for any
// other body. Never fails.
std::string refusal_code_from_body(std::string_view body);

// The debug form, which the host logs: Refused { status: 404, code: "host_offline" },
// Unreachable("text") or TimedOut; the alternate form puts each field on its own indented line.
std::string fmt_service_connect_error(const ServiceConnectError& error, bool alternate = false);

// What the user sees of a failure to reach the service.
ConnectError service_refusal_error(ServiceConnectError error);

}  // namespace corvane::link
