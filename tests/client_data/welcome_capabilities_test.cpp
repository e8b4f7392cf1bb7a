/*
 * Checks what a client offers a host, what it reads from the host's welcome, and how a platform
 * error is put into words. The welcome tests turn feature words, an input mode and a platform name
 * into one WelcomeCapabilities value and compare it whole, so a flag set by mistake fails as well
 * as a missing one.
 */
#include <gtest/gtest.h>

#include "corvane/client/platform_error.hpp"
#include "corvane/client/welcome_capabilities.hpp"

namespace corvane::client {
namespace {

// The whole list is compared, so a word added, dropped or moved fails here.
TEST(WelcomeCapabilitiesClientFeatures, OffersTheFifteenWordsInOrder) {
    EXPECT_EQ(client_features(),
              (std::vector<std::string>{"displays", "windowList", "hostKeys", "mouse", "clipboard", "dataSaver",
                                        "region", "audio", "mic", "gamepad", "pen", "virtualDisplay", "frameRate",
                                        "hdr", "quality"}));
}

// The other fields of the message keep their defaults, so a difference between rows comes from
// these three alone.
protocol::HostWelcome welcome(std::vector<std::string> features, std::string input_mode,
                              std::optional<std::string> platform) {
    protocol::HostWelcome w;
    w.features = std::move(features);
    w.input_mode = std::move(input_mode);
    w.platform = std::move(platform);
    return w;
}

TEST(WelcomeCapabilities, ReadsWhatTheHostGrants) {
    struct Case {
        const char* what;
        protocol::HostWelcome welcome;
        WelcomeCapabilities expected;
    };
    // Words must match exactly, and a repeated one changes nothing. Only the mode inject sets
    // injects. A platform that is absent, macos or spelled Windows leaves the default value.
    const Case cases[] = {
        {"nothing granted, no platform", welcome({}, "", std::nullopt), {}},
        {"everything, in another order and repeated",
         welcome({"displays", "mouse", "clipboard", "hostKeys", "mouse", "audio"}, "inject", "windows"),
         {.host_keys = true, .mouse = true, .clipboard = true, .displays = true, .injects = true,
          .platform = HostPlatform::Windows}},
        {"words differing in case or length grant nothing",
         welcome({"Mouse", "mouse ", "hostkeys", "clipboards", "display"}, "Inject", "Windows"), {}},
        {"other input modes do not inject", welcome({"mouse"}, "move-only", "linux"),
         {.mouse = true, .platform = HostPlatform::Linux}},
        {"dry-run does not inject", welcome({}, "dry-run", "macos"), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(welcome_capabilities(c.welcome), c.expected) << c.what;
}

TEST(WelcomeCapabilitiesPlatformError, ShowsItsText) {
    // not_built puts its own words before the text, while failed shows its text as given.
    EXPECT_EQ(fmt_platform_error(PlatformError::not_built("the keyboard hook")),
              "not built for this platform yet: the keyboard hook");
    EXPECT_EQ(fmt_platform_error(PlatformError::failed("could not write hosts.json: disk full")),
              "could not write hosts.json: disk full");
    EXPECT_EQ(fmt::format("could not save the list of hosts: {}", PlatformError::failed("no room")),
              "could not save the list of hosts: no room");
    // The debug form names the kind and escapes the quotation marks inside the text.
    EXPECT_EQ(debug_text(PlatformError::failed("a \"b\"")), "Failed(\"a \\\"b\\\"\")");
    EXPECT_EQ(debug_text(PlatformError::not_built("x")), "NotBuilt(\"x\")");
}

}  // namespace
}  // namespace corvane::client
