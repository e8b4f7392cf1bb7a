/*
 * Checks the errors a caller gets when connecting fails, and the way a failure at the service
 * becomes one of them. An HTTP refusal passes through refusal_code_from_body, which takes a code
 * word from the JSON body, then ServiceConnectError::refused, then service_refusal_error, which
 * chooses the ConnectError. Closed service sockets go through service_close_error instead. The
 * exact wording is checked at each stage.
 */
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
    // The display text gives the message as it is, while the debug text puts it in quotes and
    // escapes quotes, backslashes and line breaks. The raw strings need the x delimiter because a
    // quote followed by a parenthesis, as in Rejected("not_paired"), would end a plain raw string
    // early.
    const Case cases[] = {
        {ConnectError::host_offline(), "the host is offline", "HostOffline"},
        {ConnectError::rejected("not_paired"), "rejected by the host: not_paired", R"x(Rejected("not_paired"))x"},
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
        // Formatting through fmt must give the same text as the direct call.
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
    // Codes 4000, 4002 and 4003 have their own meaning. Others, such as 4001 and 1000, end in the
    // general text with the number in it, and a close without a code counts as an unreachable
    // service.
    const Case cases[] = {
        {std::nullopt, ConnectError::service_unreachable("the service socket closed")},
        {4000, ConnectError::host_offline()},
        {4001, ConnectError::closed("the service closed the socket (4001)")},
        {4002, ConnectError::closed("evicted by the service (4002)")},
        {4003, ConnectError::rejected("kicked")},
        {1000, ConnectError::closed("the service closed the socket (1000)")},
    };
    // A missing code is printed as 0 in the failure message, since an empty optional must not be
    // dereferenced.
    for (const auto& c : cases) EXPECT_EQ(service_close_error(c.code), c.expected) << (c.code ? *c.code : 0);
}

TEST(ConnectErrorOfService, RefusalCodeFromBody) {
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

TEST(ConnectErrorOfService, DebugForms) {
    struct Case {
        ServiceConnectError error;
        const char* plain;
        const char* alternate;
    };
    // The alternate form puts each field on its own line, indented by four blanks and ended by a
    // comma. TimedOut has no fields and looks the same in both forms.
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

TEST(ConnectErrorOfService, WhatTheUserSees) {
    struct Case {
        const char* what;
        ServiceConnectError error;
        ConnectError expected;
        const char* display;
    };
    // A 404 means an offline host if its code is empty or exactly host_offline; with any other
    // word, even one that differs just in case, it is reported as an answer of the service. A 429
    // is worded as a limit on requests whatever its code. A time-out here becomes
    // service_unreachable, not ConnectError::timed_out, so the user can tell that the service was
    // slow and not the host.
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
        {"429 room_full, the service's refusal and not the host's", ServiceConnectError::refused(429, "room_full"),
         ConnectError::service_unreachable("the service is limiting requests (room_full)"),
         "the service is unreachable: the service is limiting requests (room_full)"},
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
        // A null display marks cases where the comparison with the expected error is enough; a
        // null pointer must not be compared with a string.
        if (c.display) {
            EXPECT_EQ(fmt_connect_error(error), c.display) << c.what;
        }
    }
}

TEST(ConnectErrorOfService, BodiesThroughToTheUser) {
    struct Case {
        std::uint16_t status;
        std::string_view body;
        const char* display;
    };
    // A body that cannot be used leaves an empty code, and the status then decides: {"error":7}
    // with 404 still reads as an offline host, while a 429 with trailing text shows empty
    // parentheses.
    const Case cases[] = {
        {404, R"x({"error":"host_offline"})x", "the host is offline"},
        {404, "", "the host is offline"},
        {404, R"x({"error":7})x", "the host is offline"},
        {404, R"x({"error":"gone"})x", "the service is unreachable: the service answered 404 gone"},
        {429, R"x({"error":"room_full"})x", "the service is unreachable: the service is limiting requests (room_full)"},
        {429, R"x({"error":"room_full"} trailing)x", "the service is unreachable: the service is limiting requests ()"},
        {429, R"x({"error":"room_full"})x" "\0xyz"sv, "the service is unreachable: the service is limiting requests ()"},
    };
    for (const auto& c : cases) {
        const auto error = service_refusal_error(ServiceConnectError::refused(c.status, refusal_code_from_body(c.body)));
        EXPECT_EQ(fmt_connect_error(error), c.display) << c.body;
    }
}

}  // namespace
}  // namespace corvane::link
