// What each way of failing to open a service socket becomes.
#include <boost/url/parse.hpp>

#include "signal_fixture.hpp"
#include "corvane/link/wake_request.hpp"

namespace corvane::test {
namespace {

using link::ConnectError;
using link::ServiceConnectError;

// The text must be an absolute URI with a scheme, because the parse result is dereferenced without
// a check; the url owns a copy of the characters, so a temporary string may be passed.
boost::urls::url url_of(const std::string& text) { return boost::urls::url(*boost::urls::parse_uri(text)); }

std::string ws_url(std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/v1/rooms/r/join"; }

struct AnswerCase {
    const char* name;
    std::string answer;
    ServiceConnectError expected;
    // The display text of service_refusal_error, or empty to skip.
    std::string shown;
};

// The code is the body's error member, and only when the whole body is one JSON value and that
// member is a string: the number 7 and an object followed by xx both give an empty code, while
// white space around the object does no harm.
TEST(Connect, EveryAnswerOtherThanASwitchIsRefusedWithItsCode) {
    const std::string json = "Content-Type: application/json\r\n";
    // A 404 reads as an offline host with the code host_offline or with no code, but as an
    // unreachable service with another word such as no_room. An empty code still leaves its place
    // in the text, hence the space after 500.
    const AnswerCase cases[] = {
        {"404 host_offline", "HTTP/1.1 404 Not Found\r\n" + json + "Content-Length: 24\r\n\r\n{\"error\":\"host_offline\"}",
         ServiceConnectError::refused(404, "host_offline"), "the host is offline"},
        {"404 without body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ServiceConnectError::refused(404, ""),
         "the host is offline"},
        {"404 with a number", "HTTP/1.1 404 Not Found\r\nContent-Length: 11\r\n\r\n{\"error\":7}",
         ServiceConnectError::refused(404, ""), "the host is offline"},
        {"404 other word", "HTTP/1.1 404 Not Found\r\nContent-Length: 19\r\n\r\n{\"error\":\"no_room\"}",
         ServiceConnectError::refused(404, "no_room"), "the service is unreachable: the service answered 404 no_room"},
        {"429 room_full with white space", "HTTP/1.1 429 Too Many\r\nContent-Length: 24\r\n\r\n {\"error\":\"room_full\"}\n ",
         ServiceConnectError::refused(429, "room_full"),
         "the service is unreachable: the service is limiting requests (room_full)"},
        {"429 with trailing garbage", "HTTP/1.1 429 Too Many\r\nContent-Length: 23\r\n\r\n{\"error\":\"room_full\"}xx",
         ServiceConnectError::refused(429, ""), "the service is unreachable: the service is limiting requests ()"},
        {"500 without body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
         ServiceConnectError::refused(500, ""), "the service is unreachable: the service answered 500 "},
        {"200 web page", "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<p>hello</p>\n",
         ServiceConnectError::refused(200, ""), "the service is unreachable: the service answered 200 "},
        {"body until the end", "HTTP/1.1 503 Busy\r\nConnection: close\r\n\r\n{\"error\":\"busy\"}",
         ServiceConnectError::refused(503, "busy"), "the service is unreachable: the service answered 503 busy"},
    };
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (const auto& c : cases) {
            FakeServer server(executor, c.answer);
            // There are two layers to check: the outer value comes from within, the inner one is
            // the outcome of the connection itself.
            auto result = co_await within(link::connect_service_with_timeout(url_of(ws_url(server.port())), std::nullopt));
            CO_ASSERT_TRUE(result.has_value());
            EXPECT_FALSE(result->has_value()) << c.name;
            // EXPECT does not end the test, so a case that wrongly connected is left here, before
            // error() is read from a result that has none.
            if (result->has_value()) continue;
            EXPECT_EQ(result->error(), c.expected) << c.name << ": " << link::fmt_service_connect_error(result->error());
            EXPECT_EQ(link::fmt_connect_error(link::service_refusal_error(result->error())), c.shown) << c.name;
        }
    });
}

// The accept value was fixed before the client chose its key, so it cannot match, and the cut 404
// brings 9 of the 50 body bytes it promised. The latter shows that a status alone is not enough
// for a refusal.
TEST(Connect, AnswersThatAreNoHttpRefusalAreUnreachable) {
    const std::pair<const char*, std::string> cases[] = {
        {"a switch with the wrong accept value",
         "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: d3Jvbmc=\r\n\r\n"},
        {"no HTTP at all", "SSH-2.0-OpenSSH_9.2\r\n\r\n"},
        {"a cut answer", "HTTP/1.1 404 Not Found\r\nContent-Length: 50\r\n\r\n{\"error\":"},
    };
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        for (const auto& [name, answer] : cases) {
            FakeServer server(executor, answer);
            auto result = co_await within(link::connect_service_with_timeout(url_of(ws_url(server.port())), std::nullopt));
            CO_ASSERT_TRUE(result.has_value());
            EXPECT_FALSE(result->has_value()) << name;
            if (result->has_value()) continue;
            EXPECT_EQ(result->error().kind, ServiceConnectError::Kind::Unreachable) << name;
            EXPECT_FALSE(result->error().text.empty()) << name;
        }
    });
}

TEST(Connect, TheUpgradeRequestCarriesOnlyWhatItShould) {
    run([&]() -> awaitable<void> {
        FakeServer server(co_await asio::this_coro::executor, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        // A tab and bytes above 0x7f are allowed in the value and must arrive unchanged.
        const std::string authorization = "Corvane a\tb \xc3\xa9";
        auto result = co_await within(link::connect_service_with_timeout(
            url_of("ws://127.0.0.1:" + std::to_string(server.port()) + "/base/v1/rooms/r/host?q=1#f"), authorization));
        CO_ASSERT_TRUE(result.has_value() && !result->has_value());
        EXPECT_EQ(result->error(), ServiceConnectError::refused(403, ""));
        const std::string& request = server.request();
        // The path prefix and the query are kept, while the fragment f stays with the client: the
        // version has to follow directly after q=1.
        EXPECT_TRUE(request.starts_with("GET /base/v1/rooms/r/host?q=1 HTTP/1.1\r\n")) << request;
        EXPECT_NE(request.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos);
        EXPECT_NE(request.find("\r\nAuthorization: " + authorization + "\r\n"), std::string::npos);
        EXPECT_NE(request.find("\r\nSec-WebSocket-Version: 13\r\n"), std::string::npos);
        EXPECT_NE(request.find("\r\nSec-WebSocket-Key: "), std::string::npos);
        EXPECT_EQ(request.find("User-Agent"), std::string::npos);
        EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);
        EXPECT_EQ(request.find("Origin"), std::string::npos);
    });
}

TEST(Connect, AnAuthorizationWithALineBreakIsNeverSent) {
    run([&]() -> awaitable<void> {
        FakeServer server(co_await asio::this_coro::executor, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        // Each value holds one control character: a line feed, which would begin a header of its
        // own, a carriage return, a DEL and a NUL. The last needs its length of 3, since a plain
        // literal would end at the NUL.
        const std::string values[] = {"Corvane a\nX-Evil: 1", "Corvane a\r", "a\x7f", std::string("a\0b", 3)};
        for (const auto& value : values) {
            auto result = co_await within(link::connect_service_with_timeout(url_of(ws_url(server.port())), value));
            CO_ASSERT_TRUE(result.has_value() && !result->has_value());
            EXPECT_EQ(result->error(), ServiceConnectError::unreachable("bad authorization"));
        }
        // All four attempts went to this one server, so an empty record shows that the value was
        // refused before a request was written.
        EXPECT_TRUE(server.request().empty());
    });
}

TEST(Connect, StepsBeforeTheRequestFailWithTheirTexts) {
    run([&]() -> awaitable<void> {
        // A port nothing listens on: bind one and close it again.
        asio::ip::tcp::acceptor probe(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
        // The port has to be read before close, as a closed acceptor has no endpoint.
        const auto closed_port = std::to_string(probe.local_endpoint().port());
        probe.close();
        // The first URL has a path but no authority, and the second a scheme without a known port.
        // For the others only the start is compared, because the reason for the failure follows;
        // an IPv6 host appears there without its brackets.
        const std::pair<std::string, std::string> cases[] = {
            {"ws:/v1/rooms/r/join", "no host"},
            {"ftp://127.0.0.1/v1/rooms/r/join", "no port"},
            {"ws://127.0.0.1:" + closed_port + "/", "127.0.0.1:" + closed_port + ": "},
            {"ws://[::1]:" + closed_port + "/", "::1:" + closed_port + ": "},
        };
        for (const auto& [url, text] : cases) {
            auto result = co_await within(link::connect_service_with_timeout(url_of(url), std::nullopt));
            CO_ASSERT_TRUE(result.has_value() && !result->has_value());
            EXPECT_EQ(result->error().kind, ServiceConnectError::Kind::Unreachable) << url;
            EXPECT_TRUE(result->error().text.starts_with(text)) << url << " gave " << result->error().text;
        }
    });
}

TEST(Connect, AServiceThatNeverAnswersTimesOutAtTheBound) {
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Without an answer the server stays silent, so the 150 ms bound has to end the attempt.
        FakeServer silent(executor, std::nullopt);
        auto result = co_await within(
            link::connect_service_with_timeout(url_of(ws_url(silent.port())), std::nullopt, 150ms));
        CO_ASSERT_TRUE(result.has_value() && !result->has_value());
        EXPECT_EQ(result->error(), ServiceConnectError::timed_out());
        EXPECT_EQ(link::service_refusal_error(result->error()), ConnectError::service_unreachable("timed out"));

        // The same silence during a TLS handshake.
        FakeServer silent_tls(executor, std::nullopt);
        // With wss the client waits for the server's part of the handshake before any HTTP request
        // can be sent, so the bound has to cover that step as well.
        auto tls = co_await within(link::connect_service_with_timeout(
            url_of("wss://127.0.0.1:" + std::to_string(silent_tls.port()) + "/"), std::nullopt, 150ms));
        CO_ASSERT_TRUE(tls.has_value() && !tls->has_value());
        EXPECT_EQ(tls->error(), ServiceConnectError::timed_out());
    });
}

TEST(Connect, ACallerThatStopsWaitingEndsTheAttempt) {
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        FakeServer silent(executor, std::nullopt);
        asio::steady_timer give_up(executor, 50ms);
        // The call without a timeout is used, so that the timer ends this wait. The operator
        // cancels the loser and waits for it to finish, so index 1 also shows that the attempt
        // reacts to cancellation instead of hanging.
        auto outcome = co_await (link::connect_service_socket(url_of(ws_url(silent.port())), std::nullopt) ||
                                 give_up.async_wait(asio::use_awaitable));
        EXPECT_EQ(outcome.index(), 1u);
    });
}

}  // namespace
}  // namespace corvane::test
