/*
 * Runs the display listing, lookup and switching code against an X screen carved into RandR
 * monitors, with a JSON settings file adding adapters, names, scales, rates and HDR. A typical
 * test carves monitors, may write the settings file, takes a list, and passes its entries or
 * device names back to calls that find, switch or resize a display. Ids outlive a single list, so
 * the order of carving, removing and listing is part of what is tested. The last test parses
 * settings text without an X server.
 */
#include <gtest/gtest.h>

#include "corvane/platform/monitors.hpp"
#include "linux/x11_display_settings.hpp"
#include "support/display_fixture.hpp"

namespace corvane::platform {
namespace {

class X11Displays : public test::DisplayFixture {
protected:
    // A failed listing is recorded with its reason but does not stop the test, which goes on with
    // an empty list. Callers therefore assert the size before they index into it.
    std::vector<Monitor> listed() {
        auto monitors = list_monitors();
        EXPECT_TRUE(monitors) << monitors.error().chain_text();
        return monitors ? *monitors : std::vector<Monitor>{};
    }
    // Keeps the order of the list, so comparing the result checks the order of the monitors as
    // well as their ids.
    static std::vector<std::uint32_t> ids(const std::vector<Monitor>& monitors) {
        std::vector<std::uint32_t> out;
        for (const auto& m : monitors) out.push_back(m.id);
        return out;
    }
};

// LEFT has no entry and RIGHT no refresh_hz, so the defaults show up beside the values given here.
// The key "kept" means nothing to the parser; it is there to show that rewriting the file
// preserves it.
constexpr const char* kSettings = R"({
  "adapters": [{"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}}],
  "displays": {
    "MID": {"name": "DELL U2720Q", "scale": 1.5, "refresh_hz": 144},
    "RIGHT": {"scale": 2, "hdr_supported": true, "hdr": true, "sdr_white_nits": 240, "kept": "as it was"}
  }
})";

TEST_F(X11Displays, ListsThreeMonitorsWithWhatTheSettingsFileAdds) {
    carve_three();
    write_settings(kSettings);

    // Each as RandR names it (the first shows the screen's one output), on the server's screen.
    const auto screen = "X screen " + server_->display() + ".0";
    // The four numbers after the adapter name are edges, not sizes: MID runs from 1280 to 2560 and
    // is 1280 wide. After the scale come the id, the adapter index and the output index, so the
    // ids count from 1 and the outputs from 0.
    const std::vector<Monitor> expected{
        {"\\\\.\\DISPLAY1", "LEFT", "Radeon RX 7600", 0, 0, 1280, 720, 1.0, 1, 0, 0, 1, 60, false,
         "RandR monitor LEFT (output screen)", screen},
        {"\\\\.\\DISPLAY2", "DELL U2720Q", "Radeon RX 7600", 1280, 0, 2560, 720, 1.5, 2, 0, 1, 1, 144, false,
         "RandR monitor MID", screen},
        {"\\\\.\\DISPLAY3", "RIGHT", "Radeon RX 7600", 2560, 0, 3840, 1080, 2.0, 3, 0, 2, 1, 60, false,
         "RandR monitor RIGHT", screen},
    };
    EXPECT_EQ(listed(), expected);

    auto& system = system_displays();
    const auto right = find_display_target("\\\\.\\DISPLAY3");
    ASSERT_TRUE(right);
    // The LUID is the one the settings file gives the adapter, which ties the target to the file
    // as well as to the RandR monitor.
    EXPECT_EQ(*right, (DisplayPath{"\\\\.\\DISPLAY3", "RIGHT", AdapterLuid{0, 4660}, 3}));
    const auto colour = system.advanced_colour(*right);
    ASSERT_TRUE(colour);
    EXPECT_TRUE(colour->supported);
    EXPECT_TRUE(colour->enabled);
    EXPECT_EQ(system.sdr_white_nits(*right), 240.0);
    const auto left = find_display_target("\\\\.\\DISPLAY1");
    ASSERT_TRUE(left);
    EXPECT_FALSE(system.advanced_colour(*left)->enabled);
    // LEFT is not in the file, so its white level falls back to 80 nits.
    EXPECT_EQ(system.sdr_white_nits(*left), 80.0);
}

TEST_F(X11Displays, WithoutASettingsFileEveryDisplayHasTheDefaults) {
    // The geometry is pixels/millimetres for width, then for height, then the offset: 1280 pixels
    // over 340 mm by 720 over 190 mm, at 0,0.
    carve("LEFT", "1280/340x720/190+0+0");
    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0].adapter_name, x11::default_adapter_name());
    EXPECT_EQ(monitors[0].scale, 1.0);
    EXPECT_EQ(monitors[0].refresh_hz, 60u);
    EXPECT_EQ(list_adapters(), (Result<std::vector<DisplayAdapter>>(std::vector<DisplayAdapter>{
                                   {std::string(x11::default_adapter_name()), AdapterLuid{0, 1}}})));
}

// Ids stay with their monitors while others come and go, as Windows keeps its display numbers.
TEST_F(X11Displays, AMonitorThatGoesIsMissingFromTheNextListAndKeepsItsIdWhenItComesBack) {
    carve_three();
    // This first listing is what hands out the ids; without it MID would have none to get back
    // later.
    EXPECT_EQ(ids(listed()), (std::vector<std::uint32_t>{1, 2, 3}));

    remove("MID");
    const auto two = listed();
    EXPECT_EQ(ids(two), (std::vector<std::uint32_t>{1, 3}));
    ASSERT_EQ(two.size(), 2u);
    // RIGHT keeps id 3, but its output index drops from 2 to 1: the index is a place in the
    // current enumeration and cannot identify a monitor across lists.
    EXPECT_EQ(two[1].output_index, 1u);

    carve("EXTRA", "640/170x360/95+0+720");
    carve("MID", "1280/340x720/190+1280+0");
    // EXTRA is a new name and gets 4, although 2 was free while MID was away. It comes second
    // because it starts at x 0, before MID at 1280 and RIGHT at 2560.
    EXPECT_EQ(ids(listed()), (std::vector<std::uint32_t>{1, 4, 2, 3}));
}

TEST_F(X11Displays, ThePrimaryMonitorComesFirst) {
    carve("LEFT", "1280/340x720/190+0+0");
    // The star marks the primary monitor. MID lies to the right of LEFT, so position alone would
    // put it second.
    carve("*MID", "1280/340x720/190+1280+0");
    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 2u);
    EXPECT_EQ(monitors[0].name, "MID");
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[1].name, "LEFT");
}

TEST_F(X11Displays, AdaptersComeFromTheSettingsFile) {
    carve_three();
    write_settings(R"({"adapters": [{"name": "Intel UHD 770", "luid": {"high": -1, "low": 7}},
                                     {"name": "Radeon RX 7600", "luid": {"high": 0, "low": 4660}}],
                       "displays": {"MID": {"adapter": 1}}})");
    EXPECT_EQ(list_adapters(), (Result<std::vector<DisplayAdapter>>(std::vector<DisplayAdapter>{
                                   {"Intel UHD 770", AdapterLuid{-1, 7}}, {"Radeon RX 7600", AdapterLuid{0, 4660}}})));
    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(monitors[1].name, "MID");
    EXPECT_EQ(monitors[1].adapter_name, "Radeon RX 7600");
    EXPECT_EQ(monitors[1].adapter_index, 1u);
    // Outputs are counted per adapter: MID is the first on adapter 1 and gets 0, while RIGHT
    // follows LEFT on adapter 0 and gets 1.
    EXPECT_EQ(monitors[1].output_index, 0u);
    EXPECT_EQ(monitors[2].adapter_index, 0u);
    EXPECT_EQ(monitors[2].output_index, 1u);
    const auto found = find_display_output(monitors[1]);
    ASSERT_TRUE(found) << found.error().chain_text();
    EXPECT_EQ(found->adapter->describe()->luid, (AdapterLuid{0, 4660}));
}

// A display chosen from one list is captured after another display went away: its indexes now
// name the next display, or none, and must not lead to it.
TEST_F(X11Displays, FindDisplayOutputNeverGivesAnotherDisplayAfterOneWentAway) {
    carve_three();
    // Taken before the removal and kept in place for the whole test, since middle and right refer
    // into it.
    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 3u);
    const auto& middle = monitors[1];
    const auto& right = monitors[2];

    remove("MID");
    const auto found = find_display_output(right);
    ASSERT_TRUE(found) << found.error().chain_text();
    // The stale entry says output 2 and the lookup answers 1, so the display was matched again and
    // not taken by its old index.
    EXPECT_EQ(found->output_index, 1u);
    EXPECT_EQ(found->output->describe()->device_name, right.device_name);
    EXPECT_EQ(found->output->describe()->left, 2560);

    const auto gone = find_display_output(middle);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().chain_text(), "the display is gone");

    // Same size and offset as MID had, so geometry cannot tell the two apart either.
    carve("OTHER", "1280/340x720/190+1280+0");
    // OTHER now sits at MID's old place in the enumeration.
    const auto still_gone = find_display_output(middle);
    ASSERT_FALSE(still_gone);
    EXPECT_EQ(still_gone.error().chain_text(), "the display is gone");
}

TEST_F(X11Displays, HdrIsSwitchedInTheSettingsFileOnlyWhereSupported) {
    carve_three();
    write_settings(kSettings);
    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 3u);
    const Monitor& left = monitors[0];
    const Monitor& middle = monitors[1];
    const Monitor& right_monitor = monitors[2];

    ASSERT_TRUE(set_hdr(right_monitor, false));
    auto right = find_display_target("\\\\.\\DISPLAY3");
    ASSERT_TRUE(right);
    EXPECT_FALSE(system_displays().advanced_colour(*right)->enabled);
    const auto settings = x11::parse_display_settings(read_settings());
    ASSERT_TRUE(settings);
    // Switching HDR rewrites the file, and the entries and values it was not asked about have to
    // come through unchanged.
    EXPECT_EQ(settings->display("MID").name, "DELL U2720Q");
    EXPECT_EQ(settings->display("RIGHT").sdr_white_nits, 240);
    EXPECT_NE(read_settings().find(R"("kept": "as it was")"), std::string::npos) << read_settings();

    ASSERT_TRUE(set_hdr(right_monitor, true));
    // The target found before the switch still serves: the HDR state is read afresh and is not
    // stored in the target.
    EXPECT_TRUE(system_displays().advanced_colour(*right)->enabled);

    // Named as RandR names it, with what is missing and where to set it.
    const auto refused = set_hdr(left, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(),
              "could not turn HDR on for RandR monitor LEFT (output screen): the monitor has no HDR (\"hdr_supported\" "
              "is not set for LEFT in " + settings_path().string() + ")");
    // Turning HDR off where it is not supported succeeds, since it is off already.
    EXPECT_TRUE(set_hdr(left, false));

    remove("MID");
    const auto missing = set_hdr(middle, true);
    ASSERT_FALSE(missing);
    // MID has no hdr_supported either, yet the error is that it is gone: a missing monitor is
    // reported ahead of missing support.
    EXPECT_EQ(missing.error().chain_text(), "RandR monitor MID is gone");
}

TEST_F(X11Displays, SetDisplayModeResizesTheMonitorAndKeepsTheRate) {
    carve_three();
    const auto before = listed();
    ASSERT_EQ(before.size(), 3u);
    ASSERT_TRUE(set_display_mode(before[1], 1024, 600, 75));
    // The monitor holding the screen's output is resized too.
    ASSERT_TRUE(set_display_mode(before[0], 1200, 700, 50));

    const auto monitors = listed();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(ids(monitors), (std::vector<std::uint32_t>{1, 2, 3}));
    // The top left corner stays put: 1280 + 1024 puts the right edge at 2304.
    EXPECT_EQ(std::tie(monitors[1].left, monitors[1].top, monitors[1].right, monitors[1].bottom),
              std::make_tuple(1280, 0, 2304, 600));
    EXPECT_EQ(monitors[1].refresh_hz, 75u);
    EXPECT_EQ(std::tie(monitors[0].right, monitors[0].bottom), std::make_tuple(1200, 700));
    EXPECT_EQ(monitors[0].refresh_hz, 50u);

    // The remaining fields are still those of MID, which exists, so the refusal has to come from
    // the names.
    Monitor gone = monitors[1];
    gone.device_name = "\\\\.\\DISPLAY8";
    gone.system_name = "RandR monitor OLD";
    struct Case {
        Monitor monitor;
        std::uint32_t width, height;
        const char* message;
    };
    const Case refusals[] = {
        {monitors[1], 0, 600, "the X server did not take 0x600 at 60 Hz on RandR monitor MID: no mode of 0x600"},
        {monitors[1], 40000, 600,
         "the X server did not take 40000x600 at 60 Hz on RandR monitor MID: no mode of 40000x600"},
        {gone, 800, 600, "the X server did not take 800x600 at 60 Hz on RandR monitor OLD: the monitor is gone"},
    };
    for (const auto& c : refusals) {
        const auto refused = set_display_mode(c.monitor, c.width, c.height, 60);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().chain_text(), c.message);
    }
}

TEST_F(X11Displays, AMalformedSettingsFileIsReportedAndLeftAlone) {
    carve_three();
    // Listed while the settings are still good, because no list can be had once the file is
    // broken.
    const auto middle = listed().at(1);
    const std::string broken = R"({"displays": {"MID": {"scale": "large"}}})";
    write_settings(broken);
    const auto monitors = list_monitors();
    ASSERT_FALSE(monitors);
    EXPECT_EQ(monitors.error().chain_text(),
              fmt::format("no display list: the display settings file {} is not valid: display MID: \"scale\" has a "
                          "value it cannot take",
                          settings_path().string()));
    // The same request succeeds on a monitor without HDR when the file is valid; here it fails
    // because the settings cannot be read.
    EXPECT_FALSE(set_hdr(middle, false));
    EXPECT_FALSE(set_display_mode(middle, 800, 600, 60));
    EXPECT_EQ(read_settings(), broken);
}

TEST(X11DisplaysSettings, BadFilesAreRejectedWithWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Several values sit just past a limit: 2147483648 is one more than a signed 32-bit number
    // holds, 4294967296 one more than an unsigned one. Adapter 1 is refused for display A because,
    // with no adapter list, there is just the default adapter 0.
    const Case cases[] = {
        {"{", "it is not JSON"},
        {"[]", "the settings are not a JSON object"},
        {R"({"adapters": []})", "\"adapters\" is not a list of adapters"},
        {R"({"adapters": [7]})", "adapter 0 is not an object"},
        {R"({"adapters": [{"luid": {"high": 2147483648, "low": 1}}]})", "adapter 0: \"luid\" has a value it cannot take"},
        {R"({"adapters": [{"luid": {"high": 0, "low": -1}}]})", "adapter 0: \"luid\" has a value it cannot take"},
        {R"({"displays": []})", "\"displays\" is not an object"},
        {R"({"displays": {"A": {"adapter": 1}}})", "display A: \"adapter\" has a value it cannot take"},
        {R"({"displays": {"A": {"scale": 0}}})", "display A: \"scale\" has a value it cannot take"},
        {R"({"displays": {"A": {"refresh_hz": 4294967296}}})", "display A: \"refresh_hz\" has a value it cannot take"},
        {R"({"displays": {"A": {"hdr": 1}}})", "display A: \"hdr\" has a value it cannot take"},
        {R"({"displays": {"A": {"sdr_white_nits": -80}}})", "display A: \"sdr_white_nits\" has a value it cannot take"},
    };
    for (const auto& c : cases) {
        const auto settings = x11::parse_display_settings(c.text);
        ASSERT_FALSE(settings) << c.text;
        EXPECT_EQ(settings.error().chain_text(), c.error) << c.text;
    }
    // Unlike a scale of 0, a refresh_hz of 0 is accepted, and an unknown key is no error.
    const auto good = x11::parse_display_settings(R"({"adapters": [{"name": "A"}, {"name": "B"}],
        "displays": {"X": {"adapter": 1, "refresh_hz": 0}}, "unknown": true})");
    ASSERT_TRUE(good) << good.error().chain_text();
    // An adapter without a LUID gets one from its position, index plus one: B at index 1 has low
    // part 2.
    EXPECT_EQ(good->adapters[1].luid, (AdapterLuid{0, 2}));
    EXPECT_EQ(good->display("X").adapter, 1u);
    // A display that is not in the file yields default values, not a failure.
    EXPECT_EQ(good->display("Y").adapter, 0u);
}

}  // namespace
}  // namespace corvane::platform
