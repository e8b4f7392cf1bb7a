// The host list and connecting screens on a headless Dear ImGui, clicked by the items' ids as a
// person would click them.
#include <gtest/gtest.h>

#include "client_window/window_fixture.hpp"
#include "window/host_list_panel.hpp"

namespace corvane::client::testing {
namespace {


class HostListPanelTest : public WindowTest {
protected:
    // Clicks an item of the central panel, then runs the frame in which it answers.
    void click(const std::vector<int>& pushed, std::string_view label) {
        const auto id = test::HeadlessGui::item_id(kCentralPanel, pushed, label);
        ASSERT_NE(id, 0u);
        gui_->click(id);
        frame();
    }
};

TEST_F(HostListPanelTest, ConnectStartsConnectingToThatHost) {
    save_hosts({saved_host(kDenId, "Den", "windows"), saved_host(kOfficeId, "Office", "macos")});
    open({"--name", "Laptop"});
    frame();
    click({1}, "Connect to Office (Mac)");
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Connecting to Office");
    EXPECT_EQ(app().current_host_id, kOfficeId);
}

TEST_F(HostListPanelTest, ForgetRemovesTheHostAndSavesTheListAtOnce) {
    save_hosts({saved_host(kDenId, "Den"), saved_host(kOfficeId, "Office")});
    open();
    frame();
    click({0}, "Forget");
    ASSERT_EQ(app().hosts.size(), 1u);
    EXPECT_EQ(app().hosts.front().host_id, kOfficeId);
    EXPECT_EQ(parse_host_list(read_file(folder_.path() / "hosts.json")).value(), app().hosts);
}

TEST_F(HostListPanelTest, PairIsInertWhileTheFieldIsBlankAndSaysPairingIsNotHere) {
    open();
    frame();
    auto& list = std::get<screen::HostList>(app().screen);
    list.input = " \u3000\t";
    frame();
    click({}, "Pair");
    EXPECT_EQ(host_list()->notice, std::nullopt) << "a blank field pairs with nothing";

    std::get<screen::HostList>(app().screen).input = "  1234 5678 9012 ";
    frame();
    click({}, "Pair");
    EXPECT_EQ(host_list()->notice, "Pairing from the window is not available in this build.");
    EXPECT_EQ(host_list()->input, "  1234 5678 9012 ") << "the field keeps what was typed";
}

TEST_F(HostListPanelTest, CancelStopsConnecting) {
    connections_.hold_waits();
    auto den = saved_host(kDenId, "Den");
    den.wake = protocol::WakeInfo{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = std::nullopt, .token = std::nullopt};
    save_hosts({den});
    connections_.magic_packets(true);
    open({"--host", "Den"});
    ASSERT_TRUE(frames_until([&] { return connecting() && connecting()->cancellable; }));
    EXPECT_EQ(connecting()->text, "Waking Den");
    click({}, "Cancel");
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, "Stopped connecting.");
    EXPECT_FALSE(app().connection_task);
    // The aborted task reports nothing more.
    const auto attempts = connections_.attempts().size();
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_EQ(host_list()->notice, "Stopped connecting.");
    EXPECT_EQ(connections_.attempts().size(), attempts);
}

TEST_F(HostListPanelTest, TheConnectingScreenKeepsTurning) {
    open();
    app().screen = screen::Connecting{.text = "Connecting to Den", .detail = std::nullopt, .cancellable = false};
    host_.recorded_repaints().take_shortest();
    frame();
    EXPECT_LE(host_.recorded_repaints().take_shortest().value_or(std::chrono::hours(1)), std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace corvane::client::testing
