/*
 * Words connection errors in two forms, one for people and one for diagnostics, and builds errors
 * from a service socket's close code or an I/O failure. Both forms switch on the error's kind and
 * add its text only where the kind carries detail.
 */
#include "corvane/link/connect_error.hpp"

#include "common/debug_quote.hpp"

namespace corvane::link {

std::string fmt_connect_error(const ConnectError& error) {
    switch (error.kind()) {
        case ConnectError::Kind::HostOffline: return "the host is offline";
        case ConnectError::Kind::Rejected: return "rejected by the host: " + error.text();
        case ConnectError::Kind::ServiceUnreachable: return "the service is unreachable: " + error.text();
        case ConnectError::Kind::TimedOut: return "timed out";
        case ConnectError::Kind::Closed: return "closed: " + error.text();
        case ConnectError::Kind::Invalid: return "invalid: " + error.text();
    }
    return {};
}

std::string debug_text(const ConnectError& error) {
    // The text goes through debug_quote and then in parentheses after the kind's name. Kinds
    // without detail return the bare name instead.
    const auto with_text = [&](std::string_view name) { return fmt::format("{}({})", name, debug_quote(error.text())); };
    switch (error.kind()) {
        case ConnectError::Kind::HostOffline: return "HostOffline";
        case ConnectError::Kind::Rejected: return with_text("Rejected");
        case ConnectError::Kind::ServiceUnreachable: return with_text("ServiceUnreachable");
        case ConnectError::Kind::TimedOut: return "TimedOut";
        case ConnectError::Kind::Closed: return with_text("Closed");
        case ConnectError::Kind::Invalid: return with_text("Invalid");
    }
    return {};
}

ConnectError service_close_error(std::optional<std::uint16_t> close_code) {
    // No code means the stream ended or a read failed without a close code, so this counts as
    // losing the service rather than as its decision.
    if (!close_code) return ConnectError::service_unreachable("the service socket closed");
    switch (*close_code) {
        case 4000: return ConnectError::host_offline();
        case 4002: return ConnectError::closed("evicted by the service (4002)");
        case 4003: return ConnectError::rejected("kicked");
        // An unlisted code stays visible in the message: 1006 gives "the service closed the socket
        // (1006)".
        default: return ConnectError::closed(fmt::format("the service closed the socket ({})", *close_code));
    }
}

// The result has the Invalid kind, so only the "I/O: " prefix tells it from other invalid errors.
ConnectError io_connect_error(std::string_view failure) { return ConnectError::invalid(fmt::format("I/O: {}", failure)); }

}  // namespace corvane::link
