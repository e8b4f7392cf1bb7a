// `corvane tray --render` and `--choose` as their own processes: the picture export with and
// without a host on the pipe, and the menu check's refusal.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "scripted_tray_host.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::tray {
namespace {

namespace fs = std::filesystem;

// The tests with and without a host share this name; what differs is whether a ScriptedTrayHost
// has been built on it before the child runs.
const std::string kRenderPipe = "CorvaneHost-fedcba9876543210";

// A PNG's width and height from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
    // The zeroed buffer makes a missing file come out as 0 by 0, so a size check fails instead of
    // comparing stray bytes. Width starts at byte 16 and height at byte 20, after the 8-byte
    // signature and the length and type of the IHDR chunk.
    std::ifstream in(file, std::ios::binary);
    unsigned char header[24] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // PNG numbers are big-endian: bytes 00 00 02 08 give 2 * 256 + 8 = 520.
    auto word = [&](int at) {
        return (std::uint32_t{header[at]} << 24) | (std::uint32_t{header[at + 1]} << 16) | (std::uint32_t{header[at + 2]} << 8) | header[at + 3];
    };
    return {word(16), word(20)};
}

std::size_t png_count(const fs::path& folder) {
    std::size_t count = 0;
    // A missing folder makes the iterator throw, so the tests assert the child's exit code before
    // they count. Subfolders are not entered.
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".png";
    return count;
}

class TrayRender : public ::testing::Test {
protected:
    void SetUp() override {
        // The scripted host is built in this process while the tray runs as a child, so both need
        // the same runtime folder; tray_environment() must repeat this path.
        environment_.set("XDG_RUNTIME_DIR", (folder_.path() / "run").string());
        fs::create_directories(folder_.path() / "home");
    }

    std::map<std::string, std::string> tray_environment() const {
        return {
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (folder_.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (folder_.path() / "run").string()},
            {"CORVANE_SYSTEM_ROOT", (folder_.path() / "root").string()},
        };
    }

    test::ChildResult render(const fs::path& folder, std::vector<std::string> extra = {}) {
        std::vector<std::string> words{"tray", "--pipe", kRenderPipe, "--render", folder.string()};
        words.insert(words.end(), extra.begin(), extra.end());
        return test::run_child(test::corvane_program(), words, tray_environment());
    }

    // Members are destroyed in reverse order, so environment_ goes before the folder its variable
    // points into.
    test::TempFolder folder_;
    test::ScopedEnvironment environment_;
};

TEST_F(TrayRender, WithoutAHostTheSamplesAndIconsAreWrittenIntoANewFolder) {
    // Neither level exists yet, so a picture found here also proves that the program creates
    // parent folders.
    const auto out = folder_.path() / "new" / "pictures";
    const auto result = render(out);
    ASSERT_EQ(result.exit_code, 0) << result.output();
    EXPECT_TRUE(result.out.starts_with("no host at " + kRenderPipe + ": ")) << result.out;
    EXPECT_NE(result.out.find("\npictures are in " + out.string() + "\n"), std::string::npos);
    EXPECT_EQ(png_count(out), 12u + 16u);
    EXPECT_EQ(png_size(out / "status.png").first, 520u);
    EXPECT_EQ(png_size(out / "pairing-code.png").first, 600u);
    // The icon's picture is eight times the size in its name: 16 gives 128 and 32 gives 256.
    EXPECT_EQ(png_size(out / "icon-asking-light-16.png"), (std::pair<std::uint32_t, std::uint32_t>{128, 128}));
    EXPECT_EQ(png_size(out / "icon-off-dark-32.png"), (std::pair<std::uint32_t, std::uint32_t>{256, 256}));
    // Every pane picture has its line, with its zones where it has buttons.
    EXPECT_NE(result.out.find("\npairing-request.png  600x"), std::string::npos);
    EXPECT_NE(result.out.find("Approve(\""), std::string::npos);
    EXPECT_NE(result.out.find("\") (off) at "), std::string::npos);
    EXPECT_NE(result.out.find("\npairing-closed.png  600x"), std::string::npos);
}

TEST_F(TrayRender, TheScaleGrowsThePanesButNotTheIcons) {
    // The plain width of 520 gives 520 * 2 = 1040 and 520 * 1.5 = 780. The word x is no number:
    // the program is expected to draw at 520 and still exit with 0.
    struct Case {
        const char* scale;
        std::uint32_t status_width;
    } cases[] = {{"2", 1040}, {"1.5", 780}, {"x", 520}};
    for (const auto& c : cases) {
        const auto out = folder_.path() / c.scale;
        const auto result = render(out, {"--scale", c.scale});
        ASSERT_EQ(result.exit_code, 0) << result.output();
        EXPECT_EQ(png_size(out / "status.png").first, c.status_width) << c.scale;
        EXPECT_EQ(png_size(out / "icon-idle-light-16.png").first, 128u) << c.scale;
    }
    // Reads what the loop left behind, in folders named after their scales.
    const auto one = png_size(folder_.path() / "x" / "pairing-done.png");
    const auto two = png_size(folder_.path() / "2" / "pairing-done.png");
    EXPECT_EQ(two.first, 2 * one.first);
}

TEST_F(TrayRender, AHostThatAnswersAddsItsLivePictures) {
    host::Reply reply;
    reply.state.host_name = "desk";
    reply.state.may_manage = true;
    reply.state.pairing_link = "corvane://pair?v=1&host=live";
    // Has to be built before render() starts the child and stay in scope until it returns.
    testing::ScriptedTrayHost host(kRenderPipe, reply);
    const auto out = folder_.path() / "live";
    const auto result = render(out);
    ASSERT_EQ(result.exit_code, 0) << result.output();
    EXPECT_TRUE(result.out.starts_with("the host at " + kRenderPipe + " answers: {\"state\":{")) << result.out;
    // The live pictures come on top of the 28 written without a host, 30 in all.
    EXPECT_EQ(png_count(out), 2u + 12u + 16u);
    EXPECT_NE(result.out.find("\nlive-pairing.png  600x"), std::string::npos);
    EXPECT_NE(result.out.find("CopyLink at "), std::string::npos);
}

TEST_F(TrayRender, TheMenuCheckNamesWhatTheMenuHas) {
    const auto result = test::run_child(test::corvane_program(), {"tray", "--choose", "Connect to Nowhere"}, tray_environment());
    EXPECT_EQ(result.exit_code, 1);
    // The whole of stderr is compared, so an extra warning or another menu entry fails this.
    EXPECT_EQ(result.err, "Error: the menu has no \"Connect to Nowhere\"; it has: \"Open Corvane…\"\n");
}

}  // namespace
}  // namespace corvane::tray
