// The virtual-display command as a user runs it, on a machine whose Virtual Display Driver is the
// stand-in (pnputil and reg under the system root) showing its monitor on an X server of the
// test's own.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "program_fixture.hpp"
#include "support/xvfb.hpp"

namespace corvane::host {
namespace {

namespace fs = std::filesystem;

// The only size offered is 1920x1080, so a display of 1280x800 can come only from an entry the
// command adds.
constexpr std::string_view kCommandSettings =
    "<vdd_settings><monitors><count>1</count></monitors><resolutions>\r\n"
    "<resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>\r\n"
    "</resolutions></vdd_settings>\r\n";

// Each test gets its own system root and X server. The program runs as a child process and is
// judged by its exit code, its output and the files it leaves.
class VirtualDisplayCommand : public test::ProgramFixture {
protected:
    void SetUp() override {
        std::string why;
        xvfb_ = test::Xvfb::start({.width = 4096, .height = 2160, .depth = 24}, why);
        if (!xvfb_) GTEST_SKIP() << why;
        // The geometry is pixels/millimetres for width and height, then the offset. MAIN covers x
        // from 0 to 1919, which is why the new display is expected at (1920, 0).
        ASSERT_TRUE(xvfb_->set_monitor("MAIN", "1920/508x1080/286+0+0", why)) << why;
        const auto tools = root() / "usr/bin";
        fs::create_directories(tools);
        for (const char* tool : {"pnputil", "reg"}) {
            fs::create_symlink(CORVANE_BINARY_DIR "/corvane-device-standin", tools / tool);
        }
        fs::create_directories(root() / "etc/systemd/system");  // the right to change devices
        fs::create_directories(state());
        fs::create_directories(folder());
        write(folder() / "vdd_settings.xml", kCommandSettings);
        write(state() / "instance-id", "ROOT\\DISPLAY\\0000\n");
        write(state() / "vddpath", folder().string() + "\n");
    }

    fs::path root() const { return temp() / "root"; }
    fs::path state() const { return root() / "var/lib/corvane-devices"; }
    fs::path folder() const { return root() / "VirtualDisplayDriver"; }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next step. Binary mode keeps the \r\n endings as written.
    static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

    test::ChildResult virtual_display(std::vector<std::string> words) {
        words.insert(words.begin(), "virtual-display");
        // The child is told the X server's name through its own environment, so the test process's
        // DISPLAY stays as it was.
        return run(words, {{"DISPLAY", xvfb_->display()}});
    }

    std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(VirtualDisplayCommand, MakesADisplayOfTheSizeAndTurnsItOff) {
    // The surplus word shows that anything after the size is ignored rather than refused.
    auto result = virtual_display({"1280x800", "extra"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The leading number may vary from run to run, but size, place and scale must match exactly.
    EXPECT_TRUE(std::regex_match(result.out, std::regex(R"(\d+ VDD by MTT: 1280x800 px at \(1920, 0\), 100 %\n)")))
        << result.out;
    EXPECT_TRUE(fs::exists(folder() / "corvane-display-on"));
    std::string listed;
    ASSERT_EQ(xvfb_->run("xrandr", {"--listmonitors"}, listed), 0);
    EXPECT_NE(listed.find("1280/"), std::string::npos) << listed;

    result = virtual_display({"off"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(fs::exists(folder() / "corvane-display-on"));
}

TEST_F(VirtualDisplayCommand, BadSizesGetTheUsageAndAMissingDriverSaysSo) {
    // The sizes fail in different ways: no word, a capital X, no width, a negative width, no
    // height, and 4294967296, which is 2^32 and so one more than 32 bits can hold.
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {"1920X1080"}, {"x1080"}, {"-1x5"}, {"1920x"}, {"4294967296x5"}}) {
        const auto result = virtual_display(words);
        EXPECT_EQ(result.exit_code, 1) << (words.empty() ? "no words" : words[0]);
        EXPECT_EQ(result.err, "Error: virtual-display WIDTHxHEIGHT | off\n") << (words.empty() ? "" : words[0]);
    }
    EXPECT_FALSE(fs::exists(folder() / "corvane-display-on"));

    // Allowed to change devices, only the driver is missing: that alone is said.
    fs::remove(state() / "instance-id");
    const auto result = virtual_display({"off"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Error: no Virtual Display Driver on this PC\n");

    // The remove works because the directory is empty. The instance file is still gone too, so the
    // message now has to name both causes.
    fs::remove(root() / "etc/systemd/system");
    if (::geteuid() == 0) return;  // root may always change devices
    const auto refused = virtual_display({"off"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "Error: no Virtual Display Driver, or not allowed to change devices (run as root)\n");
}

}  // namespace
}  // namespace corvane::host
