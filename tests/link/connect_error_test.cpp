#include <gtest/gtest.h>

#include "common/service_connect_error.hpp"
#include "corvane/link/connect_error.hpp"

namespace corvane::link {
namespace {

using namespace std::string_view_literals;

TEST(ConnectError, DisplayAndDebugTexts) {
    struct Case {
        ConnectError error;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {ConnectError::host_offline(), "the host is offline", "HostOffline"},
        {ConnectError::rejected("room_full"), "rejected by the host: room_full", R"x(Rejected("room_full"))x"},
        {ConnectError::service_unreachable("timed out"), "the service is unreachable: timed out",
         R"x(ServiceUnreachable("timed out"))x"},
        {ConnectError::timed_out(), "timed out", "TimedOut"},
        {ConnectError::closed("evicted by the service (4002)"), "closed: evicted by the service (4002)",
         R"x(Closed("evicted by the service (4002)"))x"},
        {ConnectError::invalid("an identity secret is 32 bytes"), "invalid: an identity secret is 32 bytes",
         R"x(Invalid("an identity secret is 32 bytes"))x"},
        {ConnectError::invalid("say \"hi\"\\\n"), "invalid: say \"hi\"\\\n", R"x(Invalid("say \"hi\"\\\n"))x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_connect_error(c.error), c.display);
        EXPECT_EQ(fmt::format("{}", c.error), c.display);
        EXPECT_EQ(debug_text(c.error), c.debug);
    }
}

TEST(ConnectError, IoFailureIsInvalid) {
    EXPECT_EQ(io_connect_error("address in use"), ConnectError::invalid("I/O: address in use"));
}

TEST(ConnectError, ServiceSocketCloses) {
    struct Case {
        std::optional<std::uint16_t> code;
        ConnectError expected;
    };
    const Case cases[] = {
        {std::nullopt, ConnectError::service_unreachable("the service socket closed")},
        {4000, ConnectError::host_offline()},
        {4001, ConnectError::closed("the service closed the socket (4001)")},
        {4002, ConnectError::closed("evicted by the service (4002)")},
        {4003, ConnectError::rejected("kicked")},
        {1000, ConnectError::closed("the service closed the socket (1000)")},
    };
    for (const auto& c : cases) EXPECT_EQ(service_close_error(c.code), c.expected) << (c.code ? *c.code : 0);
}

TEST(ServiceConnectError, RefusalCodeFromBody) {
    struct Case {
        const char* what;
        std::string_view body;
        const char* code;
    };
    const Case cases[] = {
        {"an error word", R"x({"error":"host_offline"})x", "host_offline"},
        {"white space around it", " \r\n\t{\"error\" : \"room_full\"}\n ", "room_full"},
        {"other members beside it", R"x({"seen":3,"error":"room_full","x":[1]})x", "room_full"},
        {"no body", "", ""},
        {"not JSON", "<html>Not Found</html>", ""},
        {"trailing characters", R"x({"error":"room_full"}x)x", ""},
        {"two values", R"x({"error":"room_full"} {})x", ""},
        {"a NUL and text after it", R"x({"error":"room_full"})x" "\0xyz"sv, ""},
        {"a byte order mark before it", "\xEF\xBB\xBF" R"x({"error":"room_full"})x", ""},
        {"not an object", R"x(["error","room_full"])x", ""},
        {"a bare string", R"x("room_full")x", ""},
        {"no error member", R"x({"message":"room_full"})x", ""},
        {"error is a number", R"x({"error":404})x", ""},
        {"error is a boolean", R"x({"error":true})x", ""},
        {"error is null", R"x({"error":null})x", ""},
        {"error is an array", R"x({"error":["room_full"]})x", ""},
        {"error is an object", R"x({"error":{"code":"room_full"}})x", ""},
        {"error is empty", R"x({"error":""})x", ""},
        {"escapes are decoded", R"x({"error":"a\u0062c"})x", "abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal_code_from_body(c.body), c.code) << c.what;
}

TEST(ServiceConnectError, DebugForms) {
    struct Case {
        ServiceConnectError error;
        const char* plain;
        const char* alternate;
    };
    const Case cases[] = {
        {ServiceConnectError::refused(404, "host_offline"), R"x(Refused { status: 404, code: "host_offline" })x",
         "Refused {\n    status: 404,\n    code: \"host_offline\",\n}"},
        {ServiceConnectError::refused(500, ""), R"x(Refused { status: 500, code: "" })x",
         "Refused {\n    status: 500,\n    code: \"\",\n}"},
        {ServiceConnectError::unreachable("tls: \"bad\" cert"), R"x(Unreachable("tls: \"bad\" cert"))x",
         "Unreachable(\n    \"tls: \\\"bad\\\" cert\",\n)"},
        {ServiceConnectError::timed_out(), "TimedOut", "TimedOut"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fmt_service_connect_error(c.error), c.plain);
        EXPECT_EQ(fmt_service_connect_error(c.error, true), c.alternate);
    }
}

TEST(ServiceConnectError, WhatTheUserSees) {
    struct Case {
        const char* what;
        ServiceConnectError error;
        ConnectError expected;
        const char* display;
    };
    const Case cases[] = {
        {"404 host_offline", ServiceConnectError::refused(404, "host_offline"), ConnectError::host_offline(),
         "the host is offline"},
        {"404 without a code", ServiceConnectError::refused(404, ""), ConnectError::host_offline(),
         "the host is offline"},
        {"404 with another word", ServiceConnectError::refused(404, "no_room"),
         ConnectError::service_unreachable("the service answered 404 no_room"),
         "the service is unreachable: the service answered 404 no_room"},
        {"404 with a code of other case", ServiceConnectError::refused(404, "Host_Offline"),
         ConnectError::service_unreachable("the service answered 404 Host_Offline"), nullptr},
        {"429 room_full", ServiceConnectError::refused(429, "room_full"), ConnectError::rejected("room_full"),
         "rejected by the host: room_full"},
        {"429 without a code", ServiceConnectError::refused(429, ""),
         ConnectError::service_unreachable("the service is limiting requests ()"),
         "the service is unreachable: the service is limiting requests ()"},
        {"429 with another code", ServiceConnectError::refused(429, "slow_down"),
         ConnectError::service_unreachable("the service is limiting requests (slow_down)"), nullptr},
        {"403 is nothing special here", ServiceConnectError::refused(403, "forbidden"),
         ConnectError::service_unreachable("the service answered 403 forbidden"), nullptr},
        {"500 without a code ends in the blank", ServiceConnectError::refused(500, ""),
         ConnectError::service_unreachable("the service answered 500 "), nullptr},
        {"unreachable keeps its text", ServiceConnectError::unreachable("dns: no such host \"x\""),
         ConnectError::service_unreachable("dns: no such host \"x\""),
         "the service is unreachable: dns: no such host \"x\""},
        {"a time-out of the socket", ServiceConnectError::timed_out(), ConnectError::service_unreachable("timed out"),
         "the service is unreachable: timed out"},
    };
    for (const auto& c : cases) {
        const auto error = service_refusal_error(c.error);
        EXPECT_EQ(error, c.expected) << c.what;
        if (c.display) {
            EXPECT_EQ(fmt_connect_error(error), c.display) << c.what;
        }
    }
}

TEST(ServiceConnectError, BodiesThroughToTheUser) {
    struct Case {
        std::uint16_t status;
        std::string_view body;
        const char* display;
    };
    const Case cases[] = {
        {404, R"x({"error":"host_offline"})x", "the host is offline"},
        {404, "", "the host is offline"},
        {404, R"x({"error":7})x", "the host is offline"},
        {404, R"x({"error":"gone"})x", "the service is unreachable: the service answered 404 gone"},
        {429, R"x({"error":"room_full"})x", "rejected by the host: room_full"},
        {429, R"x({"error":"room_full"} trailing)x", "the service is unreachable: the service is limiting requests ()"},
        {429, R"x({"error":"room_full"})x" "\0xyz"sv, "the service is unreachable: the service is limiting requests ()"},
    };
    for (const auto& c : cases) {
        const auto error = service_refusal_error(ServiceConnectError::refused(c.status, refusal_code_from_body(c.body)));
        EXPECT_EQ(fmt_connect_error(error), c.display) << c.body;
    }
}

TEST(QuicFailure, TransportErrorNames) {
    EXPECT_EQ(transport_error_name(0x0), "NO_ERROR");
    EXPECT_EQ(transport_error_name(0xa), "PROTOCOL_VIOLATION");
    EXPECT_EQ(transport_error_name(0x10), "NO_VIABLE_PATH");
    EXPECT_EQ(transport_error_name(0x12a), "CRYPTO_ERROR 0x12a (TLS alert bad_certificate)");
    EXPECT_EQ(transport_error_name(0x174), "CRYPTO_ERROR 0x174 (TLS alert certificate_required)");
    EXPECT_EQ(transport_error_name(0x178), "CRYPTO_ERROR 0x178 (TLS alert no_application_protocol)");
    EXPECT_EQ(transport_error_name(0x1ff), "CRYPTO_ERROR 0x1ff (TLS alert 255)");
    EXPECT_EQ(transport_error_name(0x200), "transport error 0x200");
}

TEST(QuicFailure, WhatTheUserSees) {
    using Kind = QuicFailure::Kind;
    struct Case {
        const char* what;
        QuicFailure failure;
        ConnectError expected;
    };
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
        {"a stateless reset", {Kind::Other, 0, "reset by the peer"}, ConnectError::closed("reset by the peer")},
        {"something without a text", {Kind::Other, 0, ""}, ConnectError::closed("the connection failed")},
    };
    for (const auto& c : cases) EXPECT_EQ(connect_error_from_quic(c.failure), c.expected) << c.what;
}

}  // namespace
}  // namespace corvane::link
