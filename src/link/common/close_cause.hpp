#pragma once

#include <cstdint>
#include <string>

#include "corvane/link/connect_error.hpp"

namespace corvane::link {

// Why a QUIC connection ended, or why an attempt to open one failed, told without the QUIC
// library's own types: who ended it, how, with which code and reason.
struct CloseCause {
    enum class Kind : std::uint8_t {
        // The peer closed with an application code (the link's close codes).
        PeerApplication,
        // The peer closed with a transport error code. A TLS alert reaches us only as its number,
        // in the code 0x100 + alert (0x12a bad_certificate, 0x174 certificate_required, 0x178
        // no_application_protocol).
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
    // The close's reason phrase; for a local transport error this end's own explanation. A
    // refusal by this end's device verifier must be carried here with the verifier's text.
    std::string reason;

    friend bool operator==(const CloseCause&, const CloseCause&) = default;
};

// The QUIC layer's text of the cause, e.g. "closed by the peer with code 3: replaced by a newer
// session" or "aborted by the peer: CRYPTO_ERROR 0x12a (TLS alert bad_certificate)"; transport
// codes are written by their names.
std::string close_cause_text(const CloseCause& cause);

// The name of a QUIC transport error code, e.g. "PROTOCOL_VIOLATION", "CRYPTO_ERROR 0x12a (TLS
// alert bad_certificate)", or "transport error 0x4a1" for a code without a name.
std::string transport_error_name(std::uint64_t code);

// A failed QUIC connection attempt of the client, as the user should see it.
ConnectError connect_error_from_quic(const CloseCause& cause);

}  // namespace corvane::link
