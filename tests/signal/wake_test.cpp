// Wake requests through a real corvane-signal, and what the requester sends.
#include <algorithm>

#include "signal_fixture.hpp"
#include "corvane/link/wake_request.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

using link::ConnectError;

std::string token_of(const link::Identity& host) { return link::wake_token(host.secret()); }

// Listening sends no authorization. The URL carries the wake id derived from the token, never the
// token itself, and the token must be one that wake_id accepts, as its result is dereferenced
// unchecked.
awaitable<link::ServiceConnectResult> listen_for(const SignalService& service, const std::string& token) {
    const std::string url =
        "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/wake/" + *link::wake_id(token) + "/listen";
    co_return co_await link::connect_service_socket(boost::urls::url(url), std::nullopt);
}

TEST(WakeRequest, TellsTheListeningWakeKeysAndSaysWhenNoneListens) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const auto host = link::generate_identity();
        const std::string token = token_of(host);
        // Asking while nobody listens is a successful request whose answer is false, not an error.
        auto none = co_await link::wake_request(service.url(), token);
        CO_ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(*none);

        auto first = co_await listen_for(service, token);
        auto second = co_await listen_for(service, token);
        // Both errors are reported before the assertion below ends the coroutine, so a failure
        // says why each connection was refused.
        if (!first) ADD_FAILURE() << link::fmt_service_connect_error(first.error());
        if (!second) ADD_FAILURE() << link::fmt_service_connect_error(second.error());
        CO_ASSERT_TRUE(first.has_value() && second.has_value());
        auto asked = co_await link::wake_request(service.url(), token);
        CO_ASSERT_TRUE(asked.has_value());
        EXPECT_TRUE(*asked);
        co_await expect_text(*first, "{\"t\":\"wake\"}");
        co_await expect_text(*second, "{\"t\":\"wake\"}");

        // Hex in capitals is the same token.
        std::string upper = token;
        // Only the letters a to f change. The answer is true only if the capitals lead to the same
        // wake id, where the two listeners still wait.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
        auto again = co_await link::wake_request(service.url(), upper);
        CO_ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(*again);
    });
}

TEST(WakeRequest, OnlyTheTokenOfTheWakeIdMayAsk) {
    SignalService service;
    run([&]() -> awaitable<void> {
        const std::string token = token_of(link::generate_identity());
        auto listener = co_await listen_for(service, token);
        CO_ASSERT_TRUE(listener.has_value());
        const std::string ask = "ws://127.0.0.1:" + std::to_string(service.port()) + "/v1/wake/" +
                                *link::wake_id(token) + "/ask";
        // A well-formed token, but of another identity, so it does not belong to the wake id in
        // the URL.
        const std::string forged = "JexWake " + token_of(link::generate_identity());
        auto refused = co_await link::connect_service_socket(boost::urls::url(ask), forged);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error(), link::ServiceConnectError::refused(403, "forbidden"));
        // The same refusal, turned into the error that a connecting caller is given.
        EXPECT_EQ(link::service_refusal_error(refused.error()),
                  ConnectError::service_unreachable("the service answered 403 forbidden"));
    });
}

TEST(WakeRequest, BadInputIsRefusedBeforeAnythingIsSent) {
    const std::string good = std::string(64, 'a');
    // The first case is wrong twice, in its URL and in its 63-digit token, and expects the URL
    // error: the URL is checked first. The others have an acceptable URL and fail on length and on
    // a "g" in 64 characters. Comparing the exact error shows that no connection was tried, since
    // a failed connection would read differently.
    const std::tuple<const char*, std::string, ConnectError> cases[] = {
        {"http://10.0.0.1/", std::string(63, 'a'),
         ConnectError::invalid("the service URL must be https:// (http:// only to this computer): http://10.0.0.1/")},
        {"http://127.0.0.1:1/", std::string(63, 'a'), ConnectError::invalid("a wake token is 64 hex digits")},
        {"http://127.0.0.1:1/", std::string(63, 'a') + "g", ConnectError::invalid("a wake token is 64 hex digits")},
    };
    run([&]() -> awaitable<void> {
        for (const auto& [url, token, expected] : cases) {
            auto result = co_await link::wake_request(url, token);
            CO_ASSERT_TRUE(!result.has_value());
            EXPECT_EQ(result.error(), expected) << url << " " << token;
        }
    });
}

TEST(WakeRequest, AsksTheWakeUrlWithTheTokenAsGiven) {
    run([&]() -> awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Capitals, so that the header check below would notice if the token were put in lower
        // case on the way.
        const std::string token = "ABCDEF" + std::string(58, '0');
        // A 404 with the code host_offline is the service's way of saying that nobody listens, and
        // must come back as false. Its body is exactly 24 bytes long.
        FakeServer server(executor, "HTTP/1.1 404 Not Found\r\nContent-Length: 24\r\n\r\n{\"error\":\"host_offline\"}");
        // The base path is kept and its trailing slash not doubled, while the query and fragment
        // are dropped: "/base/?q=1#f" becomes "/base/v1/wake/...". The outer result belongs to
        // `within`, the inner one to the request, hence the double dereference.
        auto result = co_await within(link::wake_request(
            "http://127.0.0.1:" + std::to_string(server.port()) + "/base/?q=1#f", token));
        CO_ASSERT_TRUE(result.has_value() && result->has_value());
        EXPECT_FALSE(**result);
        const std::string request = server.request();
        EXPECT_TRUE(request.starts_with("GET /base/v1/wake/" + *link::wake_id(token) + "/ask HTTP/1.1\r\n")) << request;
        // The line breaks on both sides pin the whole header line, so extra text after the token
        // would fail too.
        EXPECT_NE(request.find("\r\nAuthorization: JexWake " + token + "\r\n"), std::string::npos) << request;

        // With an empty body there is no error code to quote, which leaves the brackets in the
        // message empty.
        FakeServer busy(executor, "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 0\r\n\r\n");
        auto limited = co_await within(link::wake_request("http://127.0.0.1:" + std::to_string(busy.port()), token));
        CO_ASSERT_TRUE(limited.has_value() && !limited->has_value());
        EXPECT_EQ(limited->error(), ConnectError::service_unreachable("the service is limiting requests ()"));

        // This server never answers. The 150 ms go to the request itself, so an outer result with
        // a value shows that the request's own limit ended it, not the guard around it.
        FakeServer silent(executor, std::nullopt);
        auto timed_out =
            co_await within(link::wake_request("http://127.0.0.1:" + std::to_string(silent.port()), token, 150ms));
        CO_ASSERT_TRUE(timed_out.has_value() && !timed_out->has_value());
        EXPECT_EQ(timed_out->error(), ConnectError::service_unreachable("timed out"));
    });
}

}  // namespace
}  // namespace corvane::test
