// The host list and connecting screens on a headless Dear ImGui, clicked by the items' ids as a
// person would click them.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "client_window/window_fixture.hpp"
#include "corvane/base/utf8.hpp"
#include "window/host_list_panel.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;


class HostListPanelTest : public WindowTest {
protected:
    // Clicks a button of the central panel by its id, then runs the frame in which it answers.
    void click(const std::vector<int>& pushed, std::string_view button) {
        const auto id = test::HeadlessGui::item_id(kCentralPanel, pushed, fmt::format("##{}", button));
        ASSERT_NE(id, 0u);
        gui_->click(id);
        frame();
    }
};

TEST_F(HostListPanelTest, ConnectStartsConnectingToThatHost) {
    save_hosts({saved_host(kDenId, "Den", "windows"), saved_host(kOfficeId, "Office", "macos")});
    open({"--name", "Laptop"});
    frame();
    click({1}, kConnectButton);
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Connecting to Office");
    EXPECT_EQ(app().current_host_id, kOfficeId);
}

// A host's name is the user's and the host's text: it shows whole, whatever the toolkit would
// make of it in an id.
TEST_F(HostListPanelTest, AHostsNameShowsWholeOnItsButton) {
    auto den = saved_host(kDenId, "Den##secret part", "windows");
    auto office = saved_host(kOfficeId, "Office");
    office.nickname = "Office###top";
    save_hosts({den, office});
    open();
    frame();
    const std::string drawn = test::glyph_text(gui_->drawn_glyphs());
    EXPECT_NE(drawn.find("ConnecttoDen##secretpart(PC)"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("ConnecttoOffice###top"), std::string::npos) << drawn;
    click({0}, kConnectButton);
    ASSERT_TRUE(connecting());
    EXPECT_EQ(connecting()->text, "Connecting to Den##secret part");
    EXPECT_EQ(app().current_host_id, kDenId);
}

// Hosts named in the scripts of the world draw as their own glyphs, right-to-left names turned
// round and Arabic joined, never as "?" or boxes; the atlas took their characters once.
TEST_F(HostListPanelTest, HostNamesInEveryScriptDrawAsTheirOwnGlyphs) {
    const struct {
        const char* name;
        const char* drawn;
    } names[] = {
        {"Łódź", "ConnecttoŁódź"},
        {"Škoda İstanbul", "ConnecttoŠkodaİstanbul"},
        {"Офис ПК", "ConnecttoОфисПК"},
        {"Ελλάδα", "ConnecttoΕλλάδα"},
        {"東京", "Connectto東京"},
        {"שלום", "Connectto\u05DD\u05D5\u05DC\u05E9"},
        {"مرحبا", "Connectto\uFE8E\uFE92\uFEA3\uFEAE\uFEE3(PC)"},
    };
    HostList hosts;
    for (std::size_t i = 0; i < std::size(names); ++i) {
        hosts.push_back(saved_host(std::string(63, 'c') + char('0' + i), names[i].name,
                                   i + 1 == std::size(names) ? std::optional<std::string>("windows") : std::nullopt));
    }
    save_hosts(hosts);
    open();
    frame();
    const std::string all = test::glyph_text(gui_->drawn_glyphs());
    // The rows, before the pairing field's label.
    const std::string drawn = all.substr(0, all.find("Pairwithahost"));
    for (const auto& name : names) EXPECT_NE(drawn.find(name.drawn), std::string::npos) << name.name << " in " << drawn;
    EXPECT_EQ(drawn.find('?'), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("\uFFFD"), std::string::npos) << drawn;
    const auto builds = gui_->font_builds();
    EXPECT_EQ(builds, 1u) << "the new characters were built into the atlas once";
    frame();
    frame();
    EXPECT_EQ(gui_->font_builds(), builds) << "and not again for frames that show the same";
}

// A name too long for its button is cut short in its own order, whole characters, and ends in
// "…"; the platform mark stays. A right-to-left name keeps its start, which is drawn rightmost.
TEST_F(HostListPanelTest, ANameTooLongForItsButtonEndsInAnEllipsis) {
    struct Case {
        std::string name;
        std::optional<std::string> platform;
        // The name's characters as drawn, in drawing order, and what follows the cut.
        std::u32string drawn_name;
        std::string after;
    };
    const Case cases[] = {
        {"Conference room projector PC 101", "windows", U"ConferenceroomprojectorPC101", "\u2026(PC)"},
        {"Conference room projector PC 101", std::nullopt, U"ConferenceroomprojectorPC101", "\u2026"},
        {"\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7\u05D8\u05D9\u05DB\u05DC\u05DE\u05E0\u05E1\u05E2"
         "\u05E4\u05E6\u05E7\u05E8\u05E9\u05EA\u05D0\u05D1\u05D2\u05D3\u05D4\u05D5\u05D6\u05D7\u05D8\u05D9",
         std::nullopt,
         U"\u05D9\u05D8\u05D7\u05D6\u05D5\u05D4\u05D3\u05D2\u05D1\u05D0\u05EA\u05E9\u05E8\u05E7\u05E6\u05E4"
         U"\u05E2\u05E1\u05E0\u05DE\u05DC\u05DB\u05D9\u05D8\u05D7\u05D6\u05D5\u05D4\u05D3\u05D2\u05D1\u05D0",
         "\u2026"},
    };
    HostList hosts;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        hosts.push_back(saved_host(std::string(63, 'e') + char('0' + i), cases[i].name, cases[i].platform));
    }
    save_hosts(hosts);
    open();
    frame();
    const auto glyphs = gui_->drawn_glyphs();
    const std::string all = test::glyph_text(glyphs);
    std::size_t start = 0;
    for (const Case& c : cases) {
        start = all.find("Connectto", start);
        const auto end = all.find(c.after, start);
        ASSERT_NE(end, std::string::npos) << c.name << " in " << all;
        const std::string shown = all.substr(start + 9, end - start - 9);
        std::u32string drawn;
        for (std::size_t at = 0; at < shown.size(); at += decode_utf8(shown, at).length) drawn += decode_utf8(shown, at).value;
        ASSERT_FALSE(drawn.empty()) << c.name;
        EXPECT_LT(drawn.size(), c.drawn_name.size()) << c.name << ": drawn whole";
        // A left-to-right name keeps its start on the left, a right-to-left one on the right.
        const bool rtl = c.drawn_name.front() >= 0x0590;
        const auto kept = rtl ? c.drawn_name.substr(c.drawn_name.size() - drawn.size()) : c.drawn_name.substr(0, drawn.size());
        EXPECT_EQ(drawn, kept) << c.name;
        // The caption's glyphs, from "Connect to" to the end of what follows the cut, inside the
        // button's padding.
        const std::size_t first = character_count(all.substr(0, start));
        const std::size_t last = character_count(all.substr(0, end + c.after.size())) - 1;
        const float padding = ImGui::GetStyle().FramePadding.x;
        EXPECT_LE(glyphs[last].right - glyphs[first].left, 280.0f - 2 * padding) << c.name;
        start = end;
    }
}

// Every glyph drawn lies inside the window's width.
::testing::AssertionResult inside_width(const std::vector<test::DrawnGlyph>& glyphs, float width) {
    for (const auto& glyph : glyphs) {
        if (glyph.left < 0 || glyph.right > width) {
            return ::testing::AssertionFailure() << "a glyph from " << glyph.left << " to " << glyph.right;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(HostListPanelTest, ALongNoticeIsWrappedInsideTheWindow) {
    host_.window_state.inner_width = 480;
    open();
    std::get<screen::HostList>(app().screen).notice =
        "The list of paired hosts could not be read (permission denied). It is left as it is: hosts paired now "
        "are not remembered.";
    frame();
    const auto glyphs = gui_->drawn_glyphs();
    EXPECT_NE(test::glyph_text(glyphs).find("hostspairednowarenotremembered."), std::string::npos)
        << test::glyph_text(glyphs);
    EXPECT_TRUE(inside_width(glyphs, 480));
}

// With more hosts than the window has room for, a notice about one of them shows above the list,
// where it is seen without scrolling, under the name of the host it is about.
TEST_F(HostListPanelTest, ANoticeShowsAboveALongListUnderTheNameOfItsHost) {
    HostList hosts;
    for (int i = 0; i < 30; ++i) hosts.push_back(saved_host(fmt::format("{:f>64}", i), fmt::format("Host {}", i)));
    hosts.back().nickname = "Far End";
    save_hosts(hosts);
    open({"--host", "Far End"});
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    frame();
    const auto glyphs = gui_->drawn_glyphs();
    const std::string all = test::glyph_text(glyphs);
    const auto name = all.find("FarEnd");
    const auto notice = all.find("Couldnotconnect:thehostisoffline");
    const auto rows = all.find("Connectto");
    ASSERT_NE(notice, std::string::npos) << all;
    EXPECT_LT(name, notice) << all;
    EXPECT_LT(notice, rows) << all;
    const auto& last = glyphs[character_count(all.substr(0, notice + 32)) - 1];
    EXPECT_LT(last.bottom, 720.0f) << "below the fold";
    EXPECT_LT(last.bottom, glyphs[character_count(all.substr(0, rows))].top);
}

TEST_F(HostListPanelTest, ForgetRemovesTheHostAndSavesTheListAtOnce) {
    save_hosts({saved_host(kDenId, "Den"), saved_host(kOfficeId, "Office")});
    open();
    frame();
    click({0}, kForgetButton);
    ASSERT_EQ(app().hosts.size(), 1u);
    EXPECT_EQ(app().hosts.front().host_id, kOfficeId);
    EXPECT_EQ(parse_host_list(read_file(folder_.path() / "hosts.json")).value(), app().hosts);
}

// A host that only left the window would come back at its next start: one whose list cannot be
// saved stays in the list, and the notice says why.
TEST_F(HostListPanelTest, AForgetThatCannotBeSavedKeepsTheHostListedAndSaysSo) {
    save_hosts({saved_host(kDenId, "Den"), saved_host(kOfficeId, "Office")});
    const auto before = read_file(folder_.path() / "hosts.json");
    open();
    frame();
    // The list's new copy has nowhere to go: a folder stands in its place.
    fs::create_directories(folder_.path() / "hosts.json.tmp" / "in-the-way");
    click({0}, kForgetButton);
    frame();
    EXPECT_EQ(app().hosts.size(), 2u);
    EXPECT_EQ(read_file(folder_.path() / "hosts.json"), before);
    ASSERT_TRUE(host_list() && host_list()->notice);
    EXPECT_TRUE(host_list()->notice->starts_with(
        "The host was not forgotten: the list of paired hosts could not be saved (could not write hosts.json: "))
        << *host_list()->notice;
    const std::string drawn = test::glyph_text(gui_->drawn_glyphs());
    EXPECT_NE(drawn.find("ConnecttoDen"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Thehostwasnotforgotten"), std::string::npos) << drawn;
}

TEST_F(HostListPanelTest, PairIsInertWhileTheFieldIsBlankAndHandsOverTheTextAsTyped) {
    open();
    frame();
    auto& list = std::get<screen::HostList>(app().screen);
    list.input = " \u3000\t";
    frame();
    click({}, kPairButton);
    EXPECT_EQ(host_list()->notice, std::nullopt) << "a blank field pairs with nothing";

    std::get<screen::HostList>(app().screen).input = "  1234 5678 9012 ";
    frame();
    click({}, kPairButton);
    EXPECT_EQ(host_list()->notice, "One of the code's digits is wrong. Check it against the host.");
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
    click({}, kCancelButton);
    ASSERT_TRUE(host_list());
    EXPECT_EQ(host_list()->notice, "Stopped connecting.");
    EXPECT_FALSE(app().connection_task);
    // The aborted task reports nothing more.
    const auto attempts = connections_.attempts().size();
    for (int i = 0; i < 20; ++i) frame();
    EXPECT_EQ(host_list()->notice, "Stopped connecting.");
    EXPECT_EQ(connections_.attempts().size(), attempts);
}

// The toolkit draws no frame after the one that carried out a click: the list asks for the next
// one itself, so that the new screen or notice shows without waiting for some event.
TEST_F(HostListPanelTest, WhatAClickChangedIsDrawnInTheNextFrame) {
    struct Case {
        std::vector<int> pushed;
        std::string_view label;
    };
    const Case cases[] = {{{}, kPairButton}, {{0}, kForgetButton}};
    save_hosts({saved_host(kDenId, "Den")});
    open();
    for (const Case& c : cases) {
        std::get<screen::HostList>(app().screen).input = "that is no link";
        frame();
        frame();
        EXPECT_EQ(host_.recorded_repaints().take_shortest(), std::nullopt) << "the list keeps still by itself";
        click(c.pushed, c.label);
        EXPECT_EQ(host_.recorded_repaints().take_shortest(), std::chrono::milliseconds(0)) << c.label;
    }
    EXPECT_TRUE(app().hosts.empty());
    EXPECT_EQ(host_list()->notice, "That is not a Corvane pairing link.");
}

TEST_F(HostListPanelTest, TheConnectingScreenKeepsTurning) {
    open();
    app().screen = screen::Connecting{.text = "Connecting to Den", .detail = std::nullopt, .cancellable = false};
    host_.recorded_repaints().take_shortest();
    frame();
    EXPECT_LE(host_.recorded_repaints().take_shortest().value_or(std::chrono::hours(1)), std::chrono::milliseconds(50));
}

// The devices paired with the host on this PC, each a row with its two-step remove button, as
// the host's status panel lists them.
class DeviceRows final : public platform::WindowApp {
public:
    std::vector<hosting::HostDevice> devices;
    bool may_manage = true;
    std::optional<std::string> armed;
    std::vector<std::string> removed;
    std::vector<ImRect> buttons;
    // Made once the test's toolkit context is.
    TextStyles text = TextStyles::load(kDejaVuFolder, 1.0f);

    void update(platform::WindowFrame&) override {
        ImGui::Begin(kWindow);
        buttons.clear();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            ImGui::PushID(static_cast<int>(i));
            draw_paired_device_row(devices[i], text, ImGui::GetContentRegionAvail().x);
            ImGui::SameLine();
            RemoveDeviceButton button{.device = devices[i], .may_manage = may_manage, .armed = armed};
            draw_remove_device_button(button);
            buttons.emplace_back(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
            if (button.remove) removed.push_back(*button.remove);
            ImGui::PopID();
        }
        ImGui::End();
    }
    void on_exit() override {}
    std::array<float, 4> clear_colour() const override { return {}; }

    static constexpr const char* kWindow = "##devices";
};

class HostListPanelDeviceRows : public ::testing::Test {
protected:
    void frame() {
        platform::WindowFrame frame{.host = host_};
        gui_.frame(rows_, frame);
    }
    void click_remove(int row) {
        gui_.click(test::HeadlessGui::item_id(DeviceRows::kWindow, {row}, "###remove"));
        frame();
    }

    test::RecordingWindowHost host_;
    test::HeadlessGui gui_;
    DeviceRows rows_;
};

TEST_F(HostListPanelDeviceRows, ASecondClickOnTheArmedDeviceRemovesItAndArmingAnotherDisarmsTheFirst) {
    rows_.devices = {{.device_id = "phone-id", .name = "Phone", .paired = "2024-05-01 10:00"},
                     {.device_id = "laptop-id", .name = "Laptop", .paired = std::nullopt}};
    frame();
    click_remove(0);
    EXPECT_EQ(rows_.armed, "phone-id");
    EXPECT_TRUE(rows_.removed.empty());
    click_remove(1);
    EXPECT_EQ(rows_.armed, "laptop-id") << "at most one device is armed";
    EXPECT_TRUE(rows_.removed.empty());
    click_remove(1);
    EXPECT_EQ(rows_.removed, std::vector<std::string>{"laptop-id"});
    EXPECT_EQ(rows_.armed, std::nullopt);
}

TEST_F(HostListPanelDeviceRows, HoveringTellsThatAnAdministratorIsAskedOnlyWhenOneIs) {
    rows_.devices = {{.device_id = "phone-id", .name = "Phone", .paired = std::nullopt}};
    for (const bool may_manage : {false, true}) {
        rows_.may_manage = may_manage;
        frame();
        ImGui::GetIO().MousePos = rows_.buttons.at(0).GetCenter();
        frame();
        frame();
        const ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        EXPECT_EQ(tooltip != nullptr && tooltip->Active, !may_manage) << may_manage;
        ImGui::GetIO().MousePos = ImVec2(-1, -1);
    }
}

}  // namespace
}  // namespace corvane::client::testing
