/*
 * Checks how a session's settings are worked out and what the host is told of them. Command line
 * options, a host's saved settings and the defaults are merged into one set of choices, with saved
 * numbers brought into range on the way. Those choices then decide which features the client
 * announces, and the window's size and pixel density give the viewport to ask for. The tests call
 * the functions directly on values, with no session or window, so they share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "client_window/window_fixture.hpp"
#include "corvane/client/welcome_capabilities.hpp"
#include "window/session_choices.hpp"

namespace corvane::client {
namespace {

using testing::options_of;

TEST(SessionChoices, WithoutOptionsOrSavedSettingsASessionTakesTheDefaults) {
    // A null pointer stands for a host with no saved settings. The whole struct is compared, so a
    // changed default in any of its fields fails here.
    const auto choices = effective_choices(options_of({}), nullptr);
    EXPECT_EQ(choices, (SessionChoices{
                           .fullscreen = false,
                           .system_keys = false,
                           .clipboard = true,
                           .capture_for_games = true,
                           .sound = true,
                           .data_saver = false,
                           .virtual_display = false,
                           .hdr = false,
                           .scale = Scale::Fit,
                           .key_mapping = KeyMapping::Position,
                           .frame_rate = 60,
                           .resolution = 100,
                           .bitrate = std::nullopt,
                       }));
}

TEST(SessionChoices, AnOptionWinsOverTheSavedSettingWhichWinsOverTheDefault) {
    HostSettings saved;
    saved.sound = false;
    saved.scale = Scale::Fill;
    saved.frame_rate = 30;
    saved.bitrate = 8'000'000;
    saved.clipboard = false;

    const auto from_saved = effective_choices(options_of({}), &saved);
    EXPECT_FALSE(from_saved.sound);
    EXPECT_EQ(from_saved.scale, Scale::Fill);
    EXPECT_EQ(from_saved.frame_rate, 30u);
    EXPECT_EQ(from_saved.bitrate, 8'000'000u);
    EXPECT_FALSE(from_saved.clipboard);

    // `auto` has to be told apart from an absent option: both end without a bitrate of their own,
    // but only `auto` may override the saved 8,000,000. The clipboard has no option here and so
    // keeps its saved value.
    const auto from_options =
        effective_choices(options_of({"--sound", "--scale", "native", "--frame-rate", "90", "--bitrate", "auto"}), &saved);
    EXPECT_TRUE(from_options.sound);
    EXPECT_EQ(from_options.scale, Scale::Native);
    EXPECT_EQ(from_options.frame_rate, 90u);
    EXPECT_EQ(from_options.bitrate, std::nullopt) << "auto asks for no bitrate, even with one saved";
    EXPECT_FALSE(from_options.clipboard);
}

TEST(SessionChoices, SavedResolutionsAndBitratesAreSettledIntoTheirRanges) {
    struct Case {
        std::uint32_t resolution;
        std::uint32_t settled;
    };
    // Values go to the nearest multiple of 5 and stay within 25 to 100: 27 becomes 25 and 28
    // becomes 30, while 13 is raised to 25 and 250 cut to 100.
    for (const Case c : {Case{27, 25}, Case{28, 30}, Case{13, 25}, Case{250, 100}, Case{73, 75}, Case{100, 100}}) {
        HostSettings saved;
        saved.resolution = c.resolution;
        EXPECT_EQ(effective_choices(options_of({}), &saved).resolution, c.settled) << c.resolution;
    }
    HostSettings saved;
    saved.bitrate = 100'000;
    EXPECT_EQ(effective_choices(options_of({}), &saved).bitrate, 500'000u);
    saved.bitrate = 900'000'000;
    EXPECT_EQ(effective_choices(options_of({}), &saved).bitrate, 100'000'000u);
}

TEST(SessionChoices, TheHelloLeavesOutTheClipboardAndControllersWhenTheyAreOff) {
    SessionChoices choices;
    EXPECT_EQ(session_features(choices, true), client_features());
    choices.clipboard = false;
    auto expected = client_features();
    std::erase(expected, "clipboard");
    EXPECT_EQ(session_features(choices, true), expected);
    // `expected` has already lost the clipboard, so this last check covers both being off at once.
    // Erasing keeps the order, so the remaining features must come in the order of
    // `client_features()`.
    std::erase(expected, "gamepad");
    EXPECT_EQ(session_features(choices, false), expected);
}

TEST(SessionChoices, TheViewportIsTheWindowsPixelsScaledDownToTheLargestStream) {
    struct Case {
        float width;
        float height;
        float pixels_per_point;
        bool full_screen;
        protocol::Viewport viewport;
    };
    // Both sides shrink by one factor, the tighter of the two limits: 1000x2000 is bound by 1440 /
    // 2000 = 0.72 and becomes 720x1440. Points are turned into pixels first, so 1280x720 at 1.5
    // gives 1920x1080. The density is passed on unchanged even when the size is cut, and an empty
    // window stays 0x0.
    const Case cases[] = {
        {3840, 2160, 1.0f, false, {2560, 1440, 1.0, "window"}},
        {1280, 720, 1.0f, false, {1280, 720, 1.0, "window"}},
        {1280, 720, 1.5f, true, {1920, 1080, 1.5, "fullscreen"}},
        {1000, 2000, 1.0f, false, {720, 1440, 1.0, "window"}},
        {0, 0, 1.0f, false, {0, 0, 1.0, "window"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window_viewport(c.width, c.height, c.pixels_per_point, c.full_screen, 2560, 1440), c.viewport)
            << c.width << "x" << c.height << " at " << c.pixels_per_point;
    }
}

}  // namespace
}  // namespace corvane::client
