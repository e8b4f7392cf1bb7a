#pragma once

#include <cstdint>
#include <string>

#include "corvane/link/quic_failure.hpp"

namespace corvane::link {

// Why a QUIC connection ended, as a plain value: who ended it, how, with which code and reason.
struct CloseCause {
    enum class Kind : std::uint8_t {
        // The peer closed with an application code (the link's close codes).
        PeerApplication,
        // The peer closed with a transport error code; a TLS alert arrives as 0x100 + alert.
        PeerTransport,
        // This end closed with an application code.
        LocalApplication,
        // This end's QUIC or TLS stack failed the connection with a transport error code.
        LocalTransport,
        // Nothing was heard from the peer for the idle time-out (or the handshake's time-out).
        IdleTimeout,
        // The peer answered with a stateless reset: it no longer knows the connection.
        StatelessReset,
    };

    Kind kind = Kind::LocalTransport;
    std::uint64_t code = 0;
    // The close's reason phrase; for a local transport error this end's own explanation, such as
    // the device-key check's refusal of the peer's certificate.
    std::string reason;

    friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

// The cause as the link's errors describe QUIC failures.
QuicFailure quic_failure_of(const CloseCause& cause);

// Its text, e.g. "closed by the peer with code 3: replaced by a newer session".
std::string close_cause_text(const CloseCause& cause);

}  // namespace corvane::link
