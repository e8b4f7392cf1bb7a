#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvane::link {

// Why a client-facing operation of the link failed: a connection to a host, a pairing link, a
// wake request, an identity or URL check. The window shows its display text to the person.
class ConnectError {
public:
    enum class Kind : std::uint8_t { HostOffline, Rejected, ServiceUnreachable, TimedOut, Closed, Invalid };

    static ConnectError host_offline() { return ConnectError(Kind::HostOffline, {}); }
    static ConnectError rejected(std::string text) { return ConnectError(Kind::Rejected, std::move(text)); }
    static ConnectError service_unreachable(std::string text) {
        return ConnectError(Kind::ServiceUnreachable, std::move(text));
    }
    static ConnectError timed_out() { return ConnectError(Kind::TimedOut, {}); }
    static ConnectError closed(std::string text) { return ConnectError(Kind::Closed, std::move(text)); }
    static ConnectError invalid(std::string text) { return ConnectError(Kind::Invalid, std::move(text)); }

    Kind kind() const { return kind_; }
    // The variant's text; empty for HostOffline and TimedOut, which carry none.
    const std::string& text() const { return text_; }

    friend bool operator==(const ConnectError&, const ConnectError&) = default;

private:
    ConnectError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// The display text, e.g. "rejected by the host: not_paired".
std::string fmt_connect_error(const ConnectError& error);

// The debug form: the variant name, and for a variant with a text the text quoted in parentheses,
// e.g. Rejected("not_paired").
std::string debug_text(const ConnectError& error);

// The service socket closed while the client waited for the host's answer: the close frame's
// code, or none when no close frame came.
ConnectError service_close_error(std::optional<std::uint16_t> close_code);

// An I/O failure while the client makes its UDP socket or QUIC endpoint.
ConnectError io_connect_error(std::string_view failure);

// The signalling service's refusal that a ServiceUnreachable error reports: the HTTP status of
// its answer and the word its body gave (possibly empty).
struct ServiceRefusal {
    std::uint16_t status = 0;
    std::string word;
    friend bool operator==(const ServiceRefusal&, const ServiceRefusal&) = default;
};

// The service's refusal an error reports; none for an error that reports none.
std::optional<ServiceRefusal> service_refusal(const ConnectError& error);

}  // namespace corvane::link

template <>
struct fmt::formatter<corvane::link::ConnectError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::link::ConnectError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(corvane::link::fmt_connect_error(error), ctx);
    }
};
