/*
 * Sets up a private X server and system root for a display test and names both through environment
 * variables, which `SetUp` does before the test body runs.
 */
#include "support/display_fixture.hpp"

#include <fstream>
#include <sstream>

namespace corvane::test {

void DisplayFixture::SetUp() {
    std::string why;
    server_ = Xvfb::start({.width = 3840, .height = 1080}, why);
    if (!server_) GTEST_SKIP() << why;
    environment_.set("DISPLAY", server_->display());
    environment_.set("CORVANE_SYSTEM_ROOT", root_.path().string());
}

// A failed assertion returns from this helper only, so a caller such as `carve_three` goes on to
// its next call.
void DisplayFixture::carve(std::string_view name, std::string_view geometry) {
    std::string why;
    ASSERT_TRUE(server_->set_monitor(name, geometry, why)) << why;
}

void DisplayFixture::remove(std::string_view name) {
    std::string why;
    ASSERT_TRUE(server_->delete_monitor(name, why)) << why;
}

void DisplayFixture::carve_three() {
    // Three widths of 1280 fill the 3840 of the screen: the columns start at 0, 1280 and 2560.
    carve("LEFT", "1280/340x720/190+0+0");
    carve("MID", "1280/340x720/190+1280+0");
    carve("RIGHT", "1280/340x1080/286+2560+0");
}

std::filesystem::path DisplayFixture::settings_path() const {
    return root_.path() / "etc" / "corvane" / "x11-displays.json";
}

void DisplayFixture::write_settings(std::string_view text) const {
    std::filesystem::create_directories(settings_path().parent_path());
    std::ofstream(settings_path()) << text;
}

std::string DisplayFixture::read_settings() const {
    std::ostringstream text;
    // A missing file yields no characters, so it reads the same as an empty one.
    text << std::ifstream(settings_path()).rdbuf();
    return text.str();
}

}  // namespace corvane::test
