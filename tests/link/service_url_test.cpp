#include "common/service_url.hpp"

#include <string>

#include <gtest/gtest.h>

namespace corvane::link {
namespace {

constexpr std::string_view kNotUrl = "invalid: the service URL is not a URL: ";
constexpr std::string_view kHttpsOnly = "invalid: the service URL must be https:// (http:// only to this computer): ";
constexpr std::string_view kNoHost = "invalid: the service URL must be https://host: ";

struct Case {
    const char* text;
    // The accepted URL as the standard serialises it, or the refusal's display text without the
    // quoted input, which every refusal ends with.
    std::string_view accepted;
    std::string_view refused;
};

TEST(ServiceUrl, ChecksAndReadsAsTheWebDoes) {
    const Case cases[] = {
        {"https://signal.example/", "https://signal.example/", {}},
        {"  https://signal.example/base?x=1#f \t\n", "https://signal.example/base?x=1#f", {}},
        {"\u00a0\u3000https://signal.example\u2003", "https://signal.example/", {}},
        {"HTTPS://SIGNAL.Example:443/A", "https://signal.example/A", {}},
        {"https://signal.example:8443", "https://signal.example:8443/", {}},
        {"https://signal.example:08443/", "https://signal.example:8443/", {}},
        {"https:signal.example/x", "https://signal.example/x", {}},
        {"https:\\\\signal.example\\a\\b", "https://signal.example/a/b", {}},
        {"https://signal.example/a/./b/../c", "https://signal.example/a/c", {}},
        {"https://signal.example/a/%2E%2e/b", "https://signal.example/b", {}},
        {"https://signal.example/a b\"<>`{}", "https://signal.example/a%20b%22%3C%3E%60%7B%7D", {}},
        {"https://user:pa ss@signal.example/", "https://user:pa%20ss@signal.example/", {}},
        {"https://sig\tnal.exa\nmple/", "https://signal.example/", {}},
        {"https://b\xc3\xbc" "cher.example/", "https://xn--bcher-kva.example/", {}},
        {"https://10.0.0.1/", "https://10.0.0.1/", {}},
        {"https://0x0a.1/", "https://10.0.0.1/", {}},
        {"https://167772161/", "https://10.0.0.1/", {}},
        {"https://[::1]/", "https://[::1]/", {}},
        {"https://[0:0:0:0:0:ffff:7F00:1]:444/", "https://[::ffff:7f00:1]:444/", {}},
        {"https://[1:0:0:2:0:0:0:3]/", "https://[1:0:0:2::3]/", {}},
        {"http://LocalHost:8787/", "http://localhost:8787/", {}},
        {"http://127.9.9.9:1/", "http://127.9.9.9:1/", {}},
        {"http://127.1:80/", "http://127.0.0.1/", {}},
        {"http://[::1]:8787", "http://[::1]:8787/", {}},
        {"http://[::ffff:127.0.0.1]/", {}, kHttpsOnly},
        {"http://localhost./", {}, kHttpsOnly},
        {"http://10.0.0.1/", {}, kHttpsOnly},
        {"http://signal.example/", {}, kHttpsOnly},
        {"ws://signal.example/", {}, kNoHost},
        {"wss://signal.example/", {}, kNoHost},
        {"ftp://signal.example/", {}, kNoHost},
        {"file:///etc/passwd", {}, kNoHost},
        {"mailto:someone@example.com", {}, kNoHost},
        {"localhost:8787", {}, kNoHost},
        {"a few plain words", {}, kNotUrl},
        {"", {}, kNotUrl},
        {"//signal.example/", {}, kNotUrl},
        {"https://", {}, kNotUrl},
        {"https://user@/", {}, kNotUrl},
        {"https://signal.example:65536/", {}, kNotUrl},
        {"https://signal.example:12a/", {}, kNotUrl},
        {"https://exa mple/", {}, kNotUrl},
        {"https://exa%20mple/", {}, kNotUrl},
        {"https://1.2.3.256/", {}, kNotUrl},
        {"https://1.2.3.4.5/", {}, kNotUrl},
        {"https://example.0x/", {}, kNotUrl},
        {"https://[::1/", {}, kNotUrl},
        {"https://[fe80::1%25eth0]/", {}, kNotUrl},
    };
    for (const auto& c : cases) {
        auto url = check_service_url(c.text);
        if (!c.accepted.empty()) {
            ASSERT_TRUE(url.has_value()) << c.text << ": " << fmt_connect_error(url.error());
            EXPECT_EQ(url->buffer(), c.accepted) << c.text;
        } else {
            ASSERT_FALSE(url.has_value()) << c.text << " read as " << url->buffer();
            EXPECT_EQ(url.error().kind(), ConnectError::Kind::Invalid) << c.text;
            EXPECT_EQ(fmt_connect_error(url.error()), std::string(c.refused) + c.text) << c.text;
        }
    }
}

TEST(ServiceUrl, RefusalsQuoteTheTextAsGiven) {
    auto url = check_service_url("  http://10.0.0.1/ ");
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().text(), "the service URL must be https:// (http:// only to this computer):   http://10.0.0.1/ ");
}

struct SocketCase {
    const char* service;
    const char* room;
    const char* wake;
};

TEST(ServiceUrl, RoomAndWakeSocketsKeepTheServicePath) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const SocketCase cases[] = {
        {"https://s.example/", "wss://s.example/v1/rooms/ID/join", "wss://s.example/v1/wake/ID/ask"},
        {"https://s.example", "wss://s.example/v1/rooms/ID/join", "wss://s.example/v1/wake/ID/ask"},
        {"https://s.example/base//", "wss://s.example/base/v1/rooms/ID/join", "wss://s.example/base/v1/wake/ID/ask"},
        {"https://u:p@s.example:8443/a/b?q=1#frag", "wss://u:p@s.example:8443/a/b/v1/rooms/ID/join",
         "wss://u:p@s.example:8443/a/b/v1/wake/ID/ask"},
        {"http://127.0.0.1:8787/", "ws://127.0.0.1:8787/v1/rooms/ID/join", "ws://127.0.0.1:8787/v1/wake/ID/ask"},
        {"http://[::1]:80/x/", "ws://[::1]/x/v1/rooms/ID/join", "ws://[::1]/x/v1/wake/ID/ask"},
    };
    auto with_id = [&](std::string text) {
        text.replace(text.find("ID"), 2, id);
        return text;
    };
    for (const auto& c : cases) {
        auto service = check_service_url(c.service);
        ASSERT_TRUE(service.has_value()) << c.service;
        EXPECT_EQ(room_socket_url(*service, id, true).buffer(), with_id(c.room)) << c.service;
        EXPECT_EQ(wake_socket_url(*service, id).buffer(), with_id(c.wake)) << c.service;
    }
    auto service = check_service_url("https://s.example/base/");
    EXPECT_EQ(room_socket_url(*service, id, false).buffer(), "wss://s.example/base/v1/rooms/" + id + "/host");
}

}  // namespace
}  // namespace corvane::link
