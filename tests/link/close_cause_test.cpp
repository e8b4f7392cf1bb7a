/*
 * Checks how the end of a QUIC connection is put into words. A CloseCause holds who or what ended
 * it, a code and a reason text. transport_error_name names a code, close_cause_text makes a full
 * sentence of the cause, and connect_error_from_quic picks the error shown to the user, falling
 * back on that kind of sentence where no special case fits.
 */
#include <gtest/gtest.h>

#include "common/close_cause.hpp"

namespace corvane::link {
namespace {

// Codes from 0x100 to 0x1ff carry a TLS alert in their low byte: 0x12a is alert 0x2a, which is 42,
// bad_certificate. An alert without a known name appears as its decimal number, as with 255, and
// 0x200 lies past the range and is printed as plain hex.
TEST(CloseCause, TransportErrorNames) {
    EXPECT_EQ(transport_error_name(0x0), "NO_ERROR");
    EXPECT_EQ(transport_error_name(0xa), "PROTOCOL_VIOLATION");
    EXPECT_EQ(transport_error_name(0x10), "NO_VIABLE_PATH");
    EXPECT_EQ(transport_error_name(0x12a), "CRYPTO_ERROR 0x12a (TLS alert bad_certificate)");
    EXPECT_EQ(transport_error_name(0x174), "CRYPTO_ERROR 0x174 (TLS alert certificate_required)");
    EXPECT_EQ(transport_error_name(0x178), "CRYPTO_ERROR 0x178 (TLS alert no_application_protocol)");
    EXPECT_EQ(transport_error_name(0x1ff), "CRYPTO_ERROR 0x1ff (TLS alert 255)");
    EXPECT_EQ(transport_error_name(0x200), "transport error 0x200");
}

TEST(CloseCause, WhatTheUserSeesOfAFailedAttempt) {
    using Kind = CloseCause::Kind;
    struct Case {
        const char* what;
        CloseCause cause;
        ConnectError expected;
    };
    // The same code means different things depending on the side: 0x12a from the peer is a refusal
    // of our certificate, while from our side the verifier's text, alone or within a longer one,
    // marks a wrong host identity. That text in an application close from the peer changes
    // nothing, so a peer cannot bring about the identity message by its choice of reason.
    const Case cases[] = {
        {"our verifier refused the host's key", {Kind::LocalTransport, 0x12a, "unexpected device id"},
         ConnectError::rejected("the host's identity did not match")},
        {"our verifier's text inside a longer one",
         {Kind::LocalTransport, 0x12a, "invalid peer certificate: unexpected device id"},
         ConnectError::rejected("the host's identity did not match")},
        {"the host refused our certificate", {Kind::PeerTransport, 0x12a, ""},
         ConnectError::rejected("the host refused this device's certificate")},
        {"the host required a certificate", {Kind::PeerTransport, 0x174, ""},
         ConnectError::rejected("the host refused this device's certificate")},
        {"the host's TLS refused the protocol", {Kind::PeerTransport, 0x178, ""},
         ConnectError::rejected("the host refused this device's certificate")},
        {"a peer's protocol violation",
         {Kind::PeerTransport, 0xa, "bad frame"},
         ConnectError::closed("aborted by the peer: PROTOCOL_VIOLATION: bad frame")},
        {"idle time-out", {Kind::IdleTimeout, 0, ""}, ConnectError::timed_out()},
        {"a local CRYPTO_ERROR without the verifier's text", {Kind::LocalTransport, 0x128, "handshake failed"},
         ConnectError::closed("CRYPTO_ERROR 0x128 (TLS alert handshake_failure): handshake failed")},
        {"the peer names the device id, but as an application close",
         {Kind::PeerApplication, 2, "unexpected device id"},
         ConnectError::closed("closed by the peer with code 2: unexpected device id")},
        {"the host closed with an application code", {Kind::PeerApplication, 4, "host shut down"},
         ConnectError::closed("closed by the peer with code 4: host shut down")},
        {"we closed it", {Kind::LocalApplication, 0, ""}, ConnectError::closed("closed here with code 0")},
        {"a stateless reset", {Kind::StatelessReset, 0, ""}, ConnectError::closed("reset by the peer")},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_error_from_quic(c.cause), c.expected) << c.what;
}

// A reason is added after a colon and a blank, and an empty one leaves no colon behind. Transport
// errors from the peer get the prefix "aborted by the peer", while local ones start with the name
// of the error itself.
TEST(CloseCause, TextsOfEveryKind) {
    using Kind = CloseCause::Kind;
    EXPECT_EQ(close_cause_text({Kind::PeerApplication, 3, "replaced by a newer session"}),
              "closed by the peer with code 3: replaced by a newer session");
    EXPECT_EQ(close_cause_text({Kind::PeerTransport, 0x12a, ""}),
              "aborted by the peer: CRYPTO_ERROR 0x12a (TLS alert bad_certificate)");
    EXPECT_EQ(close_cause_text({Kind::LocalApplication, 0, "closed"}), "closed here with code 0: closed");
    EXPECT_EQ(close_cause_text({Kind::LocalTransport, 0x1, ""}), "INTERNAL_ERROR");
    EXPECT_EQ(close_cause_text({Kind::IdleTimeout, 0, ""}), "timed out");
    EXPECT_EQ(close_cause_text({Kind::StatelessReset, 0, ""}), "reset by the peer");
}

}  // namespace
}  // namespace corvane::link
