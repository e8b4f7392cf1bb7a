#pragma once

#include <cstdint>
#include <string>

namespace corvane::link {

// How a QUIC connection attempt ended, told without the QUIC library's own types, so that the
// mapping to what a user sees does not depend on it.
struct QuicFailure {
    enum class Kind : std::uint8_t {
        // This side's QUIC or TLS stack closed the connection with a transport error code.
        LocalTransport,
        // This side closed the connection with an application error code.
        LocalApplication,
        // The peer closed the connection with a transport error code. A TLS alert reaches us only
        // as its number, in the code 0x100 + alert (0x12a bad_certificate, 0x174
        // certificate_required, 0x178 no_application_protocol).
        PeerTransport,
        // The peer closed the connection with an application error code.
        PeerApplication,
        // Nothing was heard from the peer for the idle time-out (the handshake's included).
        IdleTimeout,
        // Anything else the QUIC layer reports (a stateless reset, a version mismatch, the
        // endpoint going away); `reason` says what.
        Other,
    };

    Kind kind = Kind::Other;
    std::uint64_t code = 0;
    // The reason phrase of the close, or the local stack's own explanation. A refusal by this
    // side's device verifier must be carried here with the verifier's text.
    std::string reason;
};

// The QUIC layer's text of a failure, e.g. "aborted by the peer: CRYPTO_ERROR 0x12a (TLS alert
// bad_certificate)"; transport codes are written by their names.
std::string quic_failure_text(const QuicFailure& failure);

// The name of a QUIC transport error code, e.g. "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x12a (TLS
// alert bad_certificate)", or "transport error 0x4a1" for a code without a name.
std::string transport_error_name(std::uint64_t code);

}  // namespace corvane::link
