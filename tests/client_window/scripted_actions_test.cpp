/*
 * Opens the window with timed command line options and checks what each makes it do, and on which
 * frame. Actions that are due run as a frame is drawn: their requests to the window land in
 * host_.commands, and a picture passed to frame() plays the screenshot that arrives. A time of 0
 * or less is due at the first frame and 3600 seconds stays out of reach, so no test has to wait.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <filesystem>

#include "client_window/window_fixture.hpp"
#include "support/log_capture.hpp"
#include "window/scripted_actions.hpp"

namespace corvane::client::testing {
namespace {

namespace fs = std::filesystem;

// Gives nothing if the file cannot be opened or decoded. The pixels are always asked for as RGBA,
// whatever the file holds, so the result compares directly with the picture handed to the window.
std::optional<platform::RgbaPicture> read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    // Set after the header is read and before the buffer is sized: PNG_IMAGE_SIZE counts from the
    // format, so 3 by 2 pixels at 4 bytes each make 24 bytes.
    image.format = PNG_FORMAT_RGBA;
    platform::RgbaPicture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

class ScriptedActions : public WindowTest {};

TEST_F(ScriptedActions, AScreenshotIsAskedForOnceAndWrittenWhenItArrives) {
    const auto path = folder_.path() / "shot.png";
    write_file(path, std::string(100'000, 'x'));
    open({"--screenshot-after", "-1", "--screenshot", path.string()});
    // The time is past on both frames and no picture has come yet, so a window that did not
    // remember its request would ask twice.
    frame();
    frame();
    EXPECT_EQ(std::ranges::count(host_.commands, std::string("screenshot")), 1);

    platform::RgbaPicture picture{3, 2, {}};
    // The 24 bytes run from 0 to 230 and all differ, so swapped channels, pixels or rows would
    // show.
    for (std::uint8_t i = 0; i < 24; ++i) picture.rgba.push_back(static_cast<std::uint8_t>(i * 10));
    test::LogCapture log;
    frame(picture);
    EXPECT_EQ(read_png(path), picture) << "the file is emptied first and holds the picture as drawn";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO screenshot " + path.string() + ": saved"});
}

TEST_F(ScriptedActions, AScreenshotThatCannotBeWrittenSaysFailed) {
    const auto path = folder_.path() / "no-such-folder" / "shot.png";
    open({"--screenshot-after", "0", "--screenshot", path.string()});
    test::LogCapture log;
    frame(platform::RgbaPicture{1, 1, {1, 2, 3, 4}});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO screenshot " + path.string() + ": failed"});
}

TEST_F(ScriptedActions, WithoutItsTimeAScreenshotOptionTakesNone) {
    open({"--screenshot", (folder_.path() / "shot.png").string()});
    frame(platform::RgbaPicture{1, 1, {1, 2, 3, 4}});
    EXPECT_FALSE(host_.has_command("screenshot"));
    EXPECT_FALSE(fs::exists(folder_.path() / "shot.png"));
}

TEST_F(ScriptedActions, ExitAfterClosesTheWindowAndFramesComeEvery100Ms) {
    open({"--exit-after", "3600"});
    // Empties what was recorded while opening, so the 100 ms read below belongs to the next frame.
    host_.recorded_repaints().take_shortest();
    frame();
    EXPECT_FALSE(host_.has_command("close"));
    EXPECT_EQ(host_.recorded_repaints().take_shortest(), std::chrono::milliseconds(100));
    // Both times are due on the same frame, and the exit does not keep the resize from being asked
    // for.
    open({"--exit-after", "0", "--resize-after", "0", "--resize", "640x480"});
    frame();
    EXPECT_TRUE(app().closing);
    EXPECT_TRUE(host_.has_command("close"));
    EXPECT_TRUE(host_.has_command("inner_size 640x480"));
}

// A window whose first frame comes after both times asks for the screenshot and exits only once
// it is written; one that never comes holds the exit up only for a while.
TEST_F(ScriptedActions, AnExitDueWaitsForTheScreenshotAskedFor) {
    const auto path = folder_.path() / "shot.png";
    open({"--screenshot-after", "0", "--screenshot", path.string(), "--exit-after", "0"});
    frame();
    EXPECT_TRUE(host_.has_command("screenshot"));
    EXPECT_FALSE(host_.has_command("close"));
    frame(platform::RgbaPicture{1, 1, {1, 2, 3, 4}});
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(host_.has_command("close"));

    // The first run's "close" would otherwise pass for this one's.
    host_.commands.clear();
    open({"--screenshot-after", "0", "--screenshot", path.string(), "--exit-after", "0"});
    frame();
    EXPECT_FALSE(host_.has_command("close"));
    // Moves the start back instead of sleeping: the window then counts three seconds more, still
    // without a picture, and the exit goes ahead.
    app().started_at -= std::chrono::seconds(3);
    frame();
    EXPECT_TRUE(host_.has_command("close"));
}

TEST_F(ScriptedActions, EveryActionIsBuiltSoNoneIsReportedMissing) {
    // Has to be in place before open, where a missing action would be reported. None of the times
    // is due, as no frame is drawn.
    test::LogCapture log;
    open({"--open-menu-after", "1", "--zoom-after", "2", "--zoom", "1", "--close-after", "1", "--resume-after", "2"});
    EXPECT_TRUE(log.lines().empty()) << ::testing::PrintToString(log.lines());
}

// Actions that need a session wait for one: without it only the window's own run.
TEST_F(ScriptedActions, SessionActionsWaitForASession) {
    // Every time is 0 and so already due; only the missing session holds the actions back.
    open({"--open-menu-after", "0", "--close-after", "0", "--resume-after", "0", "--press-after", "0", "--press",
          "4"});
    frame();
    EXPECT_FALSE(app().open_menu_done);
    EXPECT_FALSE(app().close_done);
    EXPECT_FALSE(app().resume_done);
    EXPECT_FALSE(app().press_done);
    EXPECT_FALSE(app().put_away);
}

}  // namespace
}  // namespace corvane::client::testing
