#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/platform/accounts.hpp"
#include "support/log_capture.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/text_files.hpp"
#include "support/virtual_display_machine.hpp"
#include "support/xvfb.hpp"
#include "video/virtual_display.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// The driver's settings as it ships them, trimmed to what matters here.
constexpr std::string_view kDriverSettings =
    "<?xml version='1.0' encoding='utf-8'?>\r\n"
    "<vdd_settings>\r\n"
    "    <monitors>\r\n"
    "        <count>3</count>\r\n"
    "    </monitors>\r\n"
    "    <resolutions>\r\n"
    "        <resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>\r\n"
    "    </resolutions>\r\n"
    "</vdd_settings>\r\n";

// The exact text the edit inserts. The comment inside it is how a later edit recognises its own
// entry. It begins with a bare \n although the settings around it use \r\n, and the comparisons
// are byte for byte.
constexpr std::string_view kMarked =
    "\n        <!-- Corvane: the client's size -->"
    "<resolution><width>1280</width><height>800</height><refresh_rate>120</refresh_rate></resolution>";

TEST(VirtualDisplaySettings, TheCountBecomesOneAndTheClientsSizeComesFirst) {
    const auto edited = with_client_size(kDriverSettings, 1280, 800, 120);
    ASSERT_TRUE(edited) << edited.error().chain_text();
    std::string expected(kDriverSettings);
    // "<count>3" is 8 characters long and "<resolutions>" is 13, so the first edit swaps just the
    // digit and the second lands directly behind the opening tag, ahead of the entry the driver
    // shipped.
    expected.replace(expected.find("<count>3"), 8, "<count>1");
    expected.insert(expected.find("<resolutions>") + 13, kMarked);
    EXPECT_EQ(*edited, expected);
}

TEST(VirtualDisplaySettings, WritingTwiceLeavesOnlyTheNewestMarkedEntry) {
    const auto first = with_client_size(kDriverSettings, 1024, 768, 60).value();
    const auto second = with_client_size(first, 1280, 800, 120).value();
    // The old entry goes from its marker on; the line break and indent written before it stay.
    std::string expected = with_client_size(kDriverSettings, 1280, 800, 120).value();
    // The first "</resolution>" closes the new marked entry, since the newest one stands at the
    // top. The 13 steps past that tag, to where the old entry's line break and indent are left
    // over. Each further rewrite therefore adds one blank indented line, but no second entry.
    expected.insert(expected.find("</resolution>") + 13, "\n        ");
    EXPECT_EQ(second, expected);
    // The first and last occurrence being the same means there is one marker. Were there none,
    // both searches would also agree, but the comparison above rules that out.
    EXPECT_EQ(second.find("Corvane"), second.rfind("Corvane"));
}

TEST(VirtualDisplaySettings, SettingsWithoutTheExpectedElementsAreRefused) {
    const std::string cases[] = {
        "<resolutions></resolutions>",                                     // no count
        "<count>1<resolutions></resolutions>",                             // count not closed
        "<count>1</count>",                                                // no resolutions
        "<count>1</count><resolutions><!-- Corvane: the client's size -->",  // marked entry not closed
    };
    // All four get the same message, so a caller cannot tell from it which element was missing.
    for (const auto& text : cases) {
        const auto edited = with_client_size(text, 800, 600, 60);
        ASSERT_FALSE(edited) << text;
        EXPECT_EQ(edited.error().message(), "the driver's settings are not as expected");
    }
}

TEST(VirtualDisplayTools, TheDriversInstanceIsTheOneBeforeItsDescription) {
    struct Case {
        const char* what;
        std::string output;
        std::optional<std::string> instance;
    };
    // The search keeps the latest instance seen before the matching description, so neither
    // PCI\VEN_1 nor LATER is taken. The description must match as a whole: "Virtual Display Driver
    // 2" is another device. Both \r\n and \n endings occur, as do different amounts of padding
    // after the colon.
    const Case cases[] = {
        {"two devices",
         "Microsoft PnP Utility\r\n\r\nInstance ID:   PCI\\VEN_1\r\nDevice Description:  Basic Display Adapter\r\n\r\n"
         "Instance ID:                ROOT\\DISPLAY\\0000\r\nDevice Description:         Virtual Display Driver\r\n"
         "Instance ID:   LATER\r\n",
         "ROOT\\DISPLAY\\0000"},
        {"the description before any instance", "Device Description: Virtual Display Driver\nInstance ID: X\n", std::nullopt},
        {"another description only", "Instance ID: A\nDevice Description: Virtual Display Driver 2\n", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(virtual_display_instance(c.output), c.instance) << c.what;
}

TEST(VirtualDisplayTools, TheFolderComesFromTheRegistryValueOrTheDefault) {
    EXPECT_EQ(virtual_display_folder("\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\X\r\n    VDDPATH    REG_SZ    D:\\VDD\r\n"), fs::path("D:\\VDD"));
    // A space inside the path belongs to it, while the spaces at the end of the line are dropped.
    EXPECT_EQ(virtual_display_folder("VDDPATH REG_SZ /opt/vdd folder  \n"), fs::path("/opt/vdd folder"));
    EXPECT_EQ(virtual_display_folder("ERROR: The system was unable to find the specified registry key or value.\r\n"),
              fs::path("C:\\VirtualDisplayDriver"));
    // A value that is present but blank counts as no value, so the default is used instead of an
    // empty path.
    EXPECT_EQ(virtual_display_folder("    VDDPATH    REG_SZ    \r\n"), fs::path("C:\\VirtualDisplayDriver"));
}

// A machine with the driver installed: pnputil and reg stand in under a system root of the
// test's own, the driver's folder holds its settings, and an X server shows its monitor.
class VirtualDisplayTest : public ::testing::Test {
protected:
    // The X server has to be up first, because its name goes into DISPLAY. The variables are set
    // in this process, as the tests call the driver functions directly instead of starting the
    // program. Without an X server the tests are skipped, not failed.
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start({.width = 4096, .height = 2160, .depth = 24}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        ASSERT_TRUE(xvfb_->set_monitor("MAIN", "1920/508x1080/286+0+0", why)) << why;
        environment_.set("DISPLAY", xvfb_->display());
        environment_.set("CORVANE_SYSTEM_ROOT", root_.path().string());
        test::install_virtual_display_driver(root_.path(), kDriverSettings);
    }

    fs::path state() const { return test::virtual_display_state(root_.path()); }
    fs::path folder() const { return test::virtual_display_driver_folder(root_.path()); }
    // Closes the file before returning, so the code under test reads the whole text, and writes
    // \r\n unchanged.
    static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
    // Short times keep the suite fast. A test that expects a wait to run out should lower that
    // wait in a copy, as the one with the missing monitor does.
    static constexpr VirtualDisplayTimes kQuick{std::chrono::milliseconds(1), std::chrono::milliseconds(20),
                                                std::chrono::milliseconds(3000), std::chrono::milliseconds(1)};

    test::TempFolder root_;
    test::ScopedEnvironment environment_;
    // Declared last and so destroyed first: the server is gone before the environment and the
    // folder are.
    std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(VirtualDisplayTest, AClientSizedDisplayComesAndGoes) {
    const auto driver = find_virtual_display_driver();
    ASSERT_TRUE(driver);
    EXPECT_EQ(driver->instance_id, "ROOT\\DISPLAY\\0000");
    EXPECT_EQ(driver->folder, folder());

    const auto monitor = set_virtual_display_size(*driver, 1280, 800, 120, kQuick);
    ASSERT_TRUE(monitor) << monitor.error().chain_text();
    EXPECT_EQ(monitor->name, "VDD by MTT");
    EXPECT_EQ(monitor->right - monitor->left, 1280);
    EXPECT_EQ(monitor->bottom - monitor->top, 800);
    // The new display stands directly to the right of MAIN, which is 1920 pixels wide.
    EXPECT_EQ(monitor->left, 1920);
    // The file must hold exactly what with_client_size returns, so the tests of that function also
    // cover what the driver gets to read.
    EXPECT_EQ(test::read_text(folder() / "vdd_settings.xml"), with_client_size(kDriverSettings, 1280, 800, 120).value());
    EXPECT_TRUE(fs::exists(folder() / "corvane-display-on"));
    // A successful change leaves no second copy of the settings in the driver's folder.
    EXPECT_FALSE(fs::exists(folder() / "vdd_settings.xml.corvane"));

    ASSERT_TRUE(virtual_display_off(*driver));
    EXPECT_FALSE(fs::exists(folder() / "corvane-display-on"));
    const auto left = platform::list_monitors().value();
    // Only MAIN is left, so the display really went away and it was not just the marker that was
    // removed.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.front().name, "VDD by MTT");
}

TEST_F(VirtualDisplayTest, NoDriverWithoutItsDeviceItsSettingsOrTheRight) {
    fs::remove(folder() / "vdd_settings.xml");
    EXPECT_FALSE(find_virtual_display_driver());
    // Each part is put back before the next is taken away, so that every failed search has a
    // single cause.
    write(folder() / "vdd_settings.xml", kDriverSettings);
    fs::remove(root_.path() / "etc/systemd/system");
    // The system account may change devices whether or not this directory exists, so the check
    // holds only for other accounts.
    if (!platform::is_system_account()) {
        EXPECT_FALSE(find_virtual_display_driver());
    }
    fs::create_directories(root_.path() / "etc/systemd/system");
    fs::remove(state() / "instance-id");
    EXPECT_FALSE(find_virtual_display_driver());
}

TEST_F(VirtualDisplayTest, AMonitorThatNeverComesEndsTheChangeWithItsError) {
    write(state() / "no-monitor", "");
    const VirtualDisplayDriver driver{"ROOT\\DISPLAY\\0000", folder()};
    VirtualDisplayTimes times = kQuick;
    // The wait has to run out in full here, so it is cut to 200 ms.
    times.monitor_wait = std::chrono::milliseconds(200);
    const auto monitor = set_virtual_display_size(driver, 1280, 800, 60, times);
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error().message(), "the driver's monitor did not come");
    // The settings and the marker stay written, so the next host start disables the device.
    EXPECT_TRUE(fs::exists(folder() / "corvane-display-on"));
}

TEST_F(VirtualDisplayTest, AFailedEnableIsTheChangesErrorAndSettingsThatAreNotAsExpectedAreNeverWritten) {
    write(state() / "fail-enable-device", "Failed to enable device: ROOT\\DISPLAY\\0000\r\nAccess is denied.");
    const VirtualDisplayDriver driver{"ROOT\\DISPLAY\\0000", folder()};
    const auto monitor = set_virtual_display_size(driver, 1280, 800, 60, kQuick);
    ASSERT_FALSE(monitor);
    EXPECT_EQ(monitor.error().message(),
              "pnputil /enable-device ROOT\\DISPLAY\\0000: Microsoft PnP Utility\r\n\r\n"
              "Failed to enable device: ROOT\\DISPLAY\\0000\r\nAccess is denied.");

    // These settings have a count but no resolutions. The failing enable is still in place, so
    // getting the settings error shows that the change ended before the enable could decide the
    // result. The file must stay byte for byte as it was.
    write(folder() / "vdd_settings.xml", "<count>2</count>");
    const auto refused = set_virtual_display_size(driver, 1280, 800, 60, kQuick);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the driver's settings are not as expected");
    EXPECT_EQ(test::read_text(folder() / "vdd_settings.xml"), "<count>2</count>");

    // A file that cannot be read has its own error, which names the path, unlike one that can be
    // read but has the wrong content.
    fs::remove(folder() / "vdd_settings.xml");
    const auto missing = set_virtual_display_size(driver, 1280, 800, 60, kQuick);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "could not read " + (folder() / "vdd_settings.xml").string());
}

TEST_F(VirtualDisplayTest, ALeftoverDisplayIsTakenAwayAndAFailureKeepsTheMarker) {
    const VirtualDisplayDriver driver{"ROOT\\DISPLAY\\0000", folder()};
    test::LogCapture log;
    clear_leftover_virtual_display(driver);  // no marker: nothing happens
    EXPECT_TRUE(log.targeted_lines().empty());

    // An empty file will do: what counts is that the marker exists, not what it contains.
    write(folder() / "corvane-display-on", "");
    write(state() / "fail-disable-device", "Failed to disable device: ROOT\\DISPLAY\\0000");
    clear_leftover_virtual_display(driver);
    ASSERT_EQ(log.targeted_lines().size(), 1u);
    EXPECT_EQ(log.targeted_lines().back(),
              "WARN corvane::virtual_display: virtual display: could not take away the one an earlier host left: "
              "pnputil /disable-device ROOT\\DISPLAY\\0000: Microsoft PnP Utility\r\n\r\n"
              "Failed to disable device: ROOT\\DISPLAY\\0000");
    // The marker has to outlive a failed disable. Without it the next clean-up would do nothing,
    // as in the first call above, and the display would stay on.
    EXPECT_TRUE(fs::exists(folder() / "corvane-display-on"));
    // Turning the display off directly follows the same rule: it returns the failure and leaves
    // the marker in place.
    EXPECT_FALSE(virtual_display_off(driver));
    EXPECT_TRUE(fs::exists(folder() / "corvane-display-on"));

    // With the cause gone, the same call succeeds on the marker that was kept, which shows that a
    // failed clean-up can simply be repeated.
    fs::remove(state() / "fail-disable-device");
    clear_leftover_virtual_display(driver);
    EXPECT_EQ(log.targeted_lines().back(), "INFO corvane::virtual_display: virtual display: the one an earlier host left is gone");
    EXPECT_FALSE(fs::exists(folder() / "corvane-display-on"));
}

TEST_F(VirtualDisplayTest, PnputilThatCannotRunIsSaidSo) {
    // Here the tool cannot be started at all, so there is no output to quote and the message
    // differs from that of a pnputil that ran and failed.
    fs::remove(root_.path() / "usr/bin/pnputil");
    const VirtualDisplayDriver driver{"ROOT\\DISPLAY\\0000", folder()};
    const auto off = virtual_display_off(driver);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "pnputil did not run");
}

}  // namespace
}  // namespace corvane::host
