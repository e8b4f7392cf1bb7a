// Pairing from the window: what the pairing field's text becomes (a notice, or the connecting
// screen with the code), what the pairing task asks the link for, and what its outcome shows,
// with scripted pairing outcomes and, for a pairing that succeeds, a link session pair on
// loopback.
#include <gtest/gtest.h>

#include <optional>

#include <fmt/format.h>

#include "client_window/window_fixture.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/pairing_link.hpp"
#include "link/testing/session_pair.hpp"
#include "window/host_list_panel.hpp"
#include "window/pairing.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 16> kPairingSecret{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                                      0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

link::DeviceId host_key() {
    link::ByteArray<32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xc0 + i);
    return link::DeviceId(key);
}

std::string den_link() {
    return link::pairing_link_text(host_key(), kPairingSecret, "https://signal.example/base", "Den upstairs");
}

// The window's identity secret, as WindowTest makes it.
std::string own_device_id() {
    std::array<std::uint8_t, 32> secret{};
    secret[0] = 7;
    return link::device_id_of_secret(secret).value();
}

class PairingTest : public WindowTest {
protected:
    // Types the text into the pairing field and clicks "Pair", as a person would.
    void pair_with(const std::string& text) {
        frame();
        std::get<screen::HostList>(app().screen).input = text;
        frame();
        const auto id = test::HeadlessGui::item_id(kCentralPanel, {}, fmt::format("##{}", kPairButton));
        ASSERT_NE(id, 0u);
        gui_->click(id);
        frame();
    }

    // A member, so that it outlives the window (which ends in TearDown): the session the window
    // runs on sends through it to the last.
    std::optional<link::testing::SessionPair> pair_;
};

TEST_F(PairingTest, TextsThatAreNoLinkStayInTheFieldWithTheirNotice) {
    const std::string bad_secret =
        "corvane://pair?v=1&host=" + host_key().text() + "&secret=abc&svc=https%3A%2F%2Fsignal.example";
    struct Case {
        std::string text;
        std::string field;
        std::string notice;
    };
    const Case cases[] = {
        {"  1234-5678-9015 ", "  1234-5678-9015 ",
         "Pairing by code is not built yet: the service has to know codes first. Paste the pairing link the host "
         "shows instead."},
        {"1234 5678 9016", "1234 5678 9016", "One of the code's digits is wrong. Check it against the host."},
        {"1234 5678 901", "1234 5678 901", "A pairing code has twelve digits."},
        {"the host's name", "the host's name", "That is not a Corvane pairing link."},
        {"CORVANE://pair?v=1&host=ab", "CORVANE://pair?v=1&host=ab", "That is not a Corvane pairing link."},
        // A link that reads as one but not as the host's: the field keeps the cleaned link.
        {"<" + bad_secret + ">", bad_secret, "That is not a Corvane pairing link."},
    };
    open();
    for (const Case& c : cases) {
        pair_with(c.text);
        ASSERT_TRUE(host_list()) << c.text;
        EXPECT_EQ(host_list()->notice, c.notice) << c.text;
        EXPECT_EQ(host_list()->input, c.field) << c.text;
    }
    EXPECT_TRUE(connections_.pairings().empty());
}

TEST_F(PairingTest, TheLinkOptionShowsTheNoticeForAnEmptyLink) {
    open({"--link", " "});
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, "Paste the pairing link the host shows.");
}

// A pairing's outcome is about the link's host, which is no saved host until it is paired: its
// failure names no host, though the connection before it named Den.
TEST_F(PairingTest, AFailedPairingNamesNoHostThoughTheConnectionBeforeItDid) {
    save_hosts({saved_host(kDenId, "Den")});
    open({"--host", "Den", "--name", "Laptop", "--loopback"});
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(host_list()->notice_host, "Den");
    connections_.pairing_answers(std::unexpected(link::ConnectError::rejected("pairing_denied")));
    pair_with(den_link());
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(host_list()->notice, "Could not connect: The host's owner did not allow this computer.");
    EXPECT_EQ(host_list()->notice_host, std::nullopt);
}

// The host shows the code of its own id and this device's id; the window shows the same for
// the link it was given, and pairs with the link's secret at the link's service.
TEST_F(PairingTest, ALinkInPastedTextShowsTheCodeAndPairsWithTheLinksSecret) {
    open({"--name", "Laptop", "--loopback"});
    connections_.pairing_answers(std::unexpected(link::ConnectError::rejected("pairing_denied")));
    pair_with("The host says:\n\"" + den_link() + "\"\n");
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Waiting for the host to approve this computer");
    EXPECT_EQ(connecting()->detail, link::pairing_code_from_ids(host_key().text(), own_device_id()).value());
    EXPECT_FALSE(connecting()->cancellable);
    EXPECT_EQ(app().current_host_id, std::nullopt);

    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(host_list()->notice, "Could not connect: The host's owner did not allow this computer.");
    EXPECT_EQ(host_list()->input, "");
    ASSERT_EQ(connections_.pairings().size(), 1u);
    const auto asked = connections_.pairings().front();
    EXPECT_EQ(asked.service_url, "https://signal.example/base");
    EXPECT_EQ(asked.host_id, host_key().text());
    EXPECT_EQ(asked.pairing_secret, std::vector<std::uint8_t>(kPairingSecret.begin(), kPairingSecret.end()));
    EXPECT_EQ(asked.device_name, "Laptop");
    EXPECT_TRUE(asked.loopback);
    EXPECT_FALSE(asked.relay);
    EXPECT_TRUE(app().hosts.empty());
}

TEST_F(PairingTest, APairedHostGoesToTheFrontOfTheListAndItsSessionStarts) {
    pair_.emplace(runtime_, link::testing::SessionPairOptions{
                                .relay = false, .make_socket = {}, .video_hook = {}, .leave_client_events = true});
    ASSERT_TRUE(pair_->open());
    save_hosts({saved_host(kOfficeId, "Office")});
    connections_.pairing_answers(pair_->client.session);
    open({"--link", den_link()});
    ASSERT_TRUE(frames_until([&] { return session() != nullptr; }));
    EXPECT_EQ(app().current_host_id, host_key().text());
    const auto saved = parse_host_list(read_file(folder_.path() / "hosts.json")).value();
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].host_id, host_key().text());
    EXPECT_EQ(saved[0].name, "Den upstairs");
    EXPECT_EQ(saved[0].service_url, "https://signal.example/base");
    EXPECT_EQ(saved[1].host_id, kOfficeId);
    EXPECT_EQ(app().hosts, saved);
    EXPECT_TRUE(connections_.attempts().empty()) << "pairing is its own connection";
}

TEST(PairingErrorText, TheHostsRefusalsBecomeWhatToDoNext) {
    using link::ConnectError;
    const std::pair<ConnectError, std::string> cases[] = {
        {ConnectError::rejected("bad_pairing"),
         "That pairing link is not the host's current one. Show a new pairing code on the host."},
        {ConnectError::rejected("pairing_denied"), "The host's owner did not allow this computer."},
        {ConnectError::rejected("pairing_closed"),
         "That pairing link was already used, or it expired. Show a new pairing code on the host."},
        {ConnectError::rejected("pairing_timeout"), "The host's owner did not answer in time. Start pairing again."},
        {ConnectError::rejected("pairing_contested"),
         "Another device tried to use this pairing link, so it was cancelled. Start pairing again."},
        {ConnectError::rejected("not_paired"), "the host no longer knows this device as paired"},
        {ConnectError::rejected("Pairing_denied"), "the host refused this computer"},
        {ConnectError::rejected("pairing_denied "), "the host refused this computer"},
        {ConnectError::host_offline(), "the host is offline"},
        {ConnectError::service_unreachable("refused"), "the service is unreachable: refused"},
        {ConnectError::invalid("pairing_denied"), "this computer could not start the connection"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(pairing_error_text(error), text) << debug_text(error);
}

}  // namespace
}  // namespace corvane::client::testing
