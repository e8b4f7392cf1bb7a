/*
 * Checks how the light command reads brightness off a desktop, at three levels. The parsing and
 * pixel conversion functions are called directly with edge values. The command itself then runs in
 * process against fake displays, where a painter fills known pixels, a virtual clock stands in for
 * waiting and the printed text is compared in full. Last, the built program runs as a child
 * process on an X server and reads back pixels drawn there. Points are given and printed in
 * desktop coordinates throughout, so a display that does not start at 0 shows whether its origin
 * is subtracted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include "support/child_process.hpp"
#include "support/display_fixture.hpp"
#include "support/synthetic_desktop.hpp"
#include "support/x_drawing.hpp"
#include "video/light.hpp"

namespace corvane::host {
namespace {

using namespace std::chrono_literals;
using WordList = std::vector<std::string>;

// Blanks around a number and one leading sign are accepted, and the range is that of a signed
// 32-bit integer: 2147483647 passes while 2147483648 is refused. The split is at the first comma,
// so "1,2,3" leaves "2,3" as the second number, which does not parse.
TEST(LightPoints, ParseAsTwoSignedNumbersAroundTheFirstComma) {
    struct Case {
        const char* text;
        std::optional<LightPoint> point;
    };
    const Case cases[] = {
        {"100,200", LightPoint{100, 200}},
        {"-5,+7", LightPoint{-5, 7}},
        {" 3 ,\t4 ", LightPoint{3, 4}},
        {"-2147483648,2147483647", LightPoint{std::numeric_limits<std::int32_t>::min(), 2147483647}},
        {"2147483648,0", std::nullopt},
        {"100;200", std::nullopt},
        {"100", std::nullopt},
        {"1,2,3", std::nullopt},
        {"+,1", std::nullopt},
        {"1,-", std::nullopt},
        {"--1,2", std::nullopt},
        {"-+1,2", std::nullopt},
        {"1.5,2", std::nullopt},
        {",", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto point = parse_light_point(c.text);
        if (c.point) {
            ASSERT_TRUE(point) << c.text;
            EXPECT_EQ(*point, *c.point) << c.text;
        } else {
            ASSERT_FALSE(point) << c.text;
            // The parser's own error is already the usage line, the same text the command and the
            // program are expected to print further down.
            EXPECT_EQ(point.error().message(), "light DISPLAY [X,Y ...]") << c.text;
        }
    }
    // One bad word refuses the whole list; the good points around it are not returned.
    const WordList words{"1,2", "x", "3,4"};
    EXPECT_FALSE(collect_light_points(words));
    const WordList good{"1,2", "3,4"};
    EXPECT_EQ(*collect_light_points(good), (std::vector<LightPoint>{{1, 2}, {3, 4}}));
}

// Both conversions share one scale, where linear 1.0 is 80 nits. Half float 0x4100 has exponent 16
// and fraction 256/1024, so it is 1.25 * 2 = 2.5, which gives 200 nits.
TEST(LightValues, SrgbChannelsAndHalfFloatsInNits) {
    EXPECT_FLOAT_EQ(srgb_to_linear(255), 80.0f);
    EXPECT_FLOAT_EQ(srgb_to_linear(0), 0.0f);
    // 10/255 is about 0.039, just under the threshold, so the value is divided by 12.92 and comes
    // to about 0.24 nits. The 128 below takes the power curve instead and comes to about 17.27.
    EXPECT_FLOAT_EQ(srgb_to_linear(10), 10.0f / 255.0f / 12.92f * 80.0f) << "the straight part below 0.04045";
    EXPECT_NEAR(srgb_to_linear(128), std::pow((128.0 / 255.0 + 0.055) / 1.055, 2.4) * 80.0, 1e-4);
    EXPECT_FLOAT_EQ(half_to_nits(0x3C00), 80.0f) << "1.0";
    EXPECT_FLOAT_EQ(half_to_nits(0x4100), 200.0f) << "2.5";
    EXPECT_FLOAT_EQ(half_to_nits(0xBC00), -80.0f) << "-1.0";
    EXPECT_FLOAT_EQ(half_to_nits(0x0001), std::ldexp(1.0f, -24) * 80.0f) << "the smallest subnormal";
    EXPECT_FLOAT_EQ(half_to_nits(0x0000), 0.0f);
    EXPECT_FLOAT_EQ(half_to_nits(0x7BFF), 65504.0f * 80.0f) << "the largest";
    EXPECT_EQ(half_to_nits(0x7C00), std::numeric_limits<float>::infinity());
    // A NaN result would not equal anything, itself included, so this passes only if the NaN
    // pattern is really turned into infinity.
    EXPECT_EQ(half_to_nits(0x7E00), std::numeric_limits<float>::infinity()) << "NaN counts as infinity";
    EXPECT_EQ(half_to_nits(0xFC00), -std::numeric_limits<float>::infinity());
}

// Paints an FP16 desktop: a dim background with two bright pixels.
void paint_fp16(platform::GraphicsTexture& texture, std::uint32_t) {
    const auto& d = texture.description();
    auto bytes = texture.bytes();
    // Writes one pixel as four 16-bit halves, low byte first, with alpha fixed at 1.0. That makes
    // 8 bytes per pixel.
    const auto put = [&](std::uint32_t x, std::uint32_t y, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
        // Rows are stepped by the texture's pitch and not by width * 8, since a row may be padded.
        auto* p = bytes.data() + y * texture.row_pitch() + x * 8;
        for (const std::uint16_t v : {r, g, b, std::uint16_t(0x3C00)}) {
            *p++ = static_cast<std::uint8_t>(v);
            *p++ = static_cast<std::uint8_t>(v >> 8);
        }
    };
    for (std::uint32_t y = 0; y < d.height; ++y)
        for (std::uint32_t x = 0; x < d.width; ++x) put(x, y, 0x2C00, 0x2C00, 0x2C00);  // 0.0625: 5 nits
    put(10, 20, 0x3C00, 0x3C00, 0x3C00);  // 1.0: 80 nits, not on the sampled grid
    put(8, 12, 0x4100, 0x4100, 0x4100);  // 2.5: 200 nits
    // It lies on the same row as (8, 12) but further right, so a search that replaced its best on
    // equal brightness would print (16, 12) and fail the test.
    put(16, 12, 0x4100, 0x4100, 0x4100);  // as bright, later: the first stays
}

// Two screens in a row: the first is 64x48, and the second, 32x32, has its top left corner at
// desktop (64, 0). Tests change a screen's format, painter or failures before calling run.
class LightOnASyntheticDesktop : public ::testing::Test {
protected:
    LightOnASyntheticDesktop() {
        screen_ = std::make_shared<test::SyntheticScreen>(clock_, "\\\\.\\DISPLAY1", 64, 48);
        other_ = std::make_shared<test::SyntheticScreen>(clock_, "\\\\.\\DISPLAY2", 32, 32);
        displays_ = std::make_unique<test::SyntheticDisplaySystem>(std::vector{screen_, other_});
    }

    Status run(const WordList& words) {
        // Emptied first, so that a test which runs the command several times compares the text of
        // the last run alone.
        out_.str({});
        return light_command(words, *displays_, clock_, out_);
    }

    // Declared before the screens that are built with it, so it is also destroyed after them.
    test::VirtualClock clock_;
    // Shared with displays_, which is how a change made here by a test reaches the command.
    std::shared_ptr<test::SyntheticScreen> screen_;
    std::shared_ptr<test::SyntheticScreen> other_;
    std::unique_ptr<test::SyntheticDisplaySystem> displays_;
    std::ostringstream out_;
};

TEST_F(LightOnASyntheticDesktop, ReadsAnHdrDesktopInFp16) {
    screen_->set_format(platform::TextureFormat::Rgba16Float);
    screen_->set_painter(paint_fp16);
    // The first word picks the display and the rest are points, so "-1,5" is read as a point. (63,
    // 47) is the last pixel of a 64x48 screen and (64, 0) the first column past it. A point
    // outside gets its own line and does not fail the command.
    const auto done = run({"1", "10,20", "8,12", "63,47", "64,0", "-1,5"});
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_EQ(out_.str(),
              "1 Synthetic: HDR on, SDR white 80 nits\n"
              "desktop image: 64x48, FP16 (scRGB)\n"
              "(10, 20): 80 nits (red 80, green 80, blue 80)\n"
              "(8, 12): 200 nits (red 200, green 200, blue 200)\n"
              "(63, 47): 5 nits (red 5, green 5, blue 5)\n"
              "(64, 0): not on this display\n"
              "(-1, 5): not on this display\n"
              "brightest: 200 nits at (8, 12)\n");
}

// Display 2 starts at x = 64, so the point (72, 4) is pixel (8, 4) of its image, the one painted
// below. The brightest pixel must be turned back the same way, from (8, 4) to (72, 4).
TEST_F(LightOnASyntheticDesktop, ReadsAnSdrDesktopOnAnotherDisplayInItsOwnCoordinates) {
    other_->set_painter([](platform::GraphicsTexture& texture, std::uint32_t) {
        auto bytes = texture.bytes();
        std::fill(bytes.begin(), bytes.end(), 0);
        // Row 4, column 8, at 4 bytes per pixel in the order blue, green, red. The fourth byte
        // stays 0 and the pixel still reads as 80 nits.
        auto* p = bytes.data() + 4 * texture.row_pitch() + 8 * 4;
        p[0] = 255;  // blue
        p[1] = 255;  // green
        p[2] = 255;  // red
    });
    // A plus sign before the display number is accepted. (63, 0) belongs to the first display, and
    // that is still "not on this display" for the second.
    const auto done = run({"+2", "72,4", "64,0", "63,0"});
    ASSERT_TRUE(done) << done.error().chain_text();
    EXPECT_EQ(out_.str(),
              "2 Synthetic: HDR on, SDR white 80 nits\n"
              "desktop image: 32x32, 8-bit (SDR)\n"
              "(72, 4): 80 nits (red 80, green 80, blue 80)\n"
              "(64, 0): 0 nits (red 0, green 0, blue 0)\n"
              "(63, 0): not on this display\n"
              "brightest: 80 nits at (72, 4)\n");
}

// With nothing brighter than 0, the first sample has to win, so the search must still report a
// place. The corner is printed as (64, 0), in desktop coordinates. Without points, the output goes
// straight from the image line to the brightest line.
TEST_F(LightOnASyntheticDesktop, AnAllBlackDesktopIsBrightestAtItsCorner) {
    other_->set_painter([](platform::GraphicsTexture& texture, std::uint32_t) {
        auto bytes = texture.bytes();
        std::fill(bytes.begin(), bytes.end(), 0);
    });
    ASSERT_TRUE(run({"2"}));
    EXPECT_EQ(out_.str(), "2 Synthetic: HDR on, SDR white 80 nits\ndesktop image: 32x32, 8-bit (SDR)\nbrightest: 0 nits at (64, 0)\n");
}

TEST_F(LightOnASyntheticDesktop, ArgumentsAndDisplaysThatAreWrong) {
    struct Case {
        WordList words;
        std::string error;
    };
    // A display number must fit in 32 bits unsigned: 4294967296 is one too many and gets the usage
    // line. 9 is well formed, so it gets as far as the lookup and fails there with a different
    // message.
    const Case cases[] = {
        {{}, "light DISPLAY [X,Y ...]"},
        {{"one"}, "light DISPLAY [X,Y ...]"},
        {{"-1"}, "light DISPLAY [X,Y ...]"},
        {{"4294967296"}, "light DISPLAY [X,Y ...]"},
        {{"1", "100;200"}, "light DISPLAY [X,Y ...]"},
        {{"1", "1,2", "3"}, "light DISPLAY [X,Y ...]"},
        {{"9"}, "no display 9"},
    };
    for (const auto& c : cases) {
        const auto done = run(c.words);
        ASSERT_FALSE(done) << ::testing::PrintToString(c.words);
        EXPECT_EQ(done.error().chain_text(), c.error) << ::testing::PrintToString(c.words);
        // This holds for "no display 9" too, so the display has to be found before the first line
        // is written.
        EXPECT_EQ(out_.str(), "") << "nothing printed before the arguments are good";
    }
}

TEST_F(LightOnASyntheticDesktop, ADuplicationThatIsRefusedEndsTheCommand) {
    // FP16 duplication is refused here, and the command must report that instead of falling back
    // to 8-bit.
    screen_->set_hdr_unsupported(true);
    auto done = run({"1"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), "this X server cannot duplicate in FP16: no HDR duplication here");

    // Lifted again so that the second run fails for the other reason.
    screen_->set_hdr_unsupported(false);
    screen_->fail_setups(1);
    done = run({"1"});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), "the display cannot be duplicated: the desktop is switching");
    // The line about the display is written before duplication starts, so it stays in the output
    // when duplication fails.
    EXPECT_EQ(out_.str(), "1 Synthetic: HDR on, SDR white 80 nits\n");
}

// A display whose desktop never shows an image: only pointer moves, then nothing at all.
class SilentDuplication final : public platform::DesktopDuplication {
public:
    // Keeps a reference to the test's clock, which must therefore outlive the duplication.
    explicit SilentDuplication(test::VirtualClock& clock) : clock_(clock) {}
    std::expected<platform::DuplicatedFrame, platform::AcquireFailure> acquire_next_frame(
        std::chrono::milliseconds timeout) override {
        // The first three calls succeed at once but carry no image and take no time. The command
        // has to keep asking instead of treating them as a desktop to read.
        if (calls_++ < 3) return platform::DuplicatedFrame{std::nullopt, true, true, nullptr};
        // Moves virtual time by the full timeout, as a real wait would. Without this step the
        // caller's deadline would never come nearer.
        clock_.advance_to(clock_.now() + timeout);
        return std::unexpected(platform::AcquireFailure{platform::AcquireStatus::WaitTimeout, Error("the wait timed out")});
    }
    void release_frame() override { ++releases; }

    int releases = 0;

private:
    test::VirtualClock& clock_;
    int calls_ = 0;
};

class SilentOutput final : public platform::DisplayOutput {
public:
    explicit SilentOutput(test::VirtualClock& clock) : clock_(clock) {}
    Result<platform::OutputDescription> describe() const override {
        platform::OutputDescription d;
        // This is the sole output, yet the test asks for 7: the display number follows the device
        // name and not the position in the list.
        d.device_name = "\\\\.\\DISPLAY7";
        d.right = 640;
        d.bottom = 480;
        return d;
    }
    std::expected<std::unique_ptr<platform::DesktopDuplication>, platform::DuplicationFailure> duplicate(
        platform::GraphicsDevice&, bool hdr) override {
        // HDR is asked for even though this system cannot say whether it is on. The image that
        // comes back decides how pixels are read.
        EXPECT_TRUE(hdr) << "the richest format is asked for";
        return std::make_unique<SilentDuplication>(clock_);
    }

private:
    test::VirtualClock& clock_;
};

// A system with one adapter and one output, built from the smallest set of fakes that enumeration
// needs. Its configuration queries fail on purpose.
class SilentDisplays final : public platform::DisplaySystem {
public:
    explicit SilentDisplays(test::VirtualClock& clock) : output_(std::make_shared<SilentOutput>(clock)) {}

    Result<std::unique_ptr<platform::DisplayFactory>> create_factory() override {
        struct Adapter final : platform::GraphicsAdapter {
            std::shared_ptr<platform::DisplayOutput> output_;
            Result<platform::AdapterDescription> describe() const override {
                return platform::AdapterDescription{"Quiet adapter", {0, 7}};
            }
            std::shared_ptr<platform::DisplayOutput> output(std::uint32_t index) const override {
                // A null pointer past index 0 marks the end of the list, here and in the factory
                // below.
                return index == 0 ? output_ : nullptr;
            }
        };
        struct Factory final : platform::DisplayFactory {
            std::shared_ptr<platform::GraphicsAdapter> adapter_;
            std::shared_ptr<platform::GraphicsAdapter> adapter(std::uint32_t index) const override {
                return index == 0 ? adapter_ : nullptr;
            }
        };
        auto adapter = std::make_shared<Adapter>();
        // Each factory gets a new adapter, but they share the one output held by this object.
        adapter->output_ = output_;
        auto factory = std::make_unique<Factory>();
        factory->adapter_ = adapter;
        return factory;
    }
    // No display configuration to ask: HDR and SDR white stay unknown.
    Result<std::vector<platform::DisplayPath>> active_paths() override { return fail("no configuration"); }
    Result<platform::AdvancedColour> advanced_colour(const platform::DisplayPath&) override { return fail("no"); }
    Result<double> sdr_white_nits(const platform::DisplayPath&) override { return fail("no"); }
    platform::DisplayCallResult<void> set_advanced_colour(const platform::DisplayPath&, bool) override {
        return std::unexpected(platform::DisplayCallFailure{50, Error("no")});
    }
    platform::DisplayCallResult<void> change_display_mode(std::string_view, std::uint32_t, std::uint32_t,
                                                          std::uint32_t) override {
        return std::unexpected(platform::DisplayCallFailure{50, Error("no")});
    }

private:
    std::shared_ptr<SilentOutput> output_;
};

// Three empty frames cost no time, then each wait moves the clock until the 5 s limit is passed.
// The clock is virtual, so the test does not really wait.
TEST(LightWithoutAnImage, GivesUpAfterFiveSecondsOfNothing) {
    test::VirtualClock clock;
    SilentDisplays displays(clock);
    std::ostringstream out;
    const auto start = clock.now();
    // The point is well formed and inside the 640x480 display, which leaves the absent image as
    // the sole cause of failure.
    const WordList words{"7", "1,1"};
    const auto done = light_command(words, displays, clock, out);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain_text(), "no desktop image (nothing on the display changed in 5 s?): the wait timed out");
    EXPECT_GE(clock.now() - start, 5s);
    EXPECT_LT(clock.now() - start, 5s + 500ms) << "the first wait that ends past 5 s gives up";
    // Failed queries do not stop the command: HDR is printed as off, SDR white as unknown, and the
    // device name stands in for a friendly one.
    EXPECT_EQ(out.str(), "7 DISPLAY7: HDR off, SDR white unknown\n");
}

// The real command on an X server: 8-bit pixels drawn on the screen, read back through the
// desktop duplication of the display.
class LightOnXvfb : public test::DisplayFixture {};

// Display 2 covers x from 1280 to 2559 here, so (2559, 719) is its last pixel and (2560, 719) is
// already outside.
TEST_F(LightOnXvfb, ReadsKnownPixelsOfTheDisplay) {
    carve_three();
    auto drawing = test::XDrawing::open(server_->display());
    ASSERT_TRUE(drawing);
    // Blackens the whole display first, so that no earlier content can be the brightest.
    drawing->fill(1280, 0, 1280, 720, 0, 0, 0);
    // The search samples a grid, so a 4x4 square is drawn where a single pixel could fall between
    // samples. Its corner is the place expected as brightest.
    drawing->fill(1300, 100, 4, 4, 255, 255, 255);
    // Colour in one channel shows that red and blue are not swapped.
    drawing->fill(1400, 100, 1, 1, 128, 0, 0);
    drawing->fill(2559, 719, 1, 1, 255, 255, 255);

    // The environment points the child at the test's X server and at the fixture's own folder for
    // its files.
    const auto result = test::run_child(
        test::corvane_program(), {"light", "2", "1301,101", "1400,100", "2559,719", "2560,719", "0,0"},
        {{"DISPLAY", server_->display()}, {"CORVANE_SYSTEM_ROOT", root_.path().string()}, {"HOME", root_.path().string()}});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Red 128 is about 17.27 nits. Weighted by red's share of luminance, 0.2126, the pixel is
    // about 3.67 nits, so the line reads 4 nits with red 17.
    const auto red = srgb_to_linear(128);
    EXPECT_EQ(result.out, fmt::format("2 MID: HDR off, SDR white 80 nits\n"
                                      "desktop image: 1280x720, 8-bit (SDR)\n"
                                      "(1301, 101): 80 nits (red 80, green 80, blue 80)\n"
                                      "(1400, 100): {:.0f} nits (red {:.0f}, green 0, blue 0)\n"
                                      "(2559, 719): 80 nits (red 80, green 80, blue 80)\n"
                                      "(2560, 719): not on this display\n"
                                      "(0, 0): not on this display\n"
                                      "brightest: 80 nits at (1300, 100)\n",
                                      0.2126f * red, red));
}

// Covers the way out of the program: errors go to standard error behind "Error: ", the exit code
// is 1 and standard output stays empty. The three word lists lack a display, have a bad point and
// have a display that is not a number.
TEST_F(LightOnXvfb, TheCommandLineRefusesBadWordsWithTheUsage) {
    carve_three();
    const std::map<std::string, std::string> environment{{"DISPLAY", server_->display()},
                                                         {"CORVANE_SYSTEM_ROOT", root_.path().string()},
                                                         {"HOME", root_.path().string()}};
    for (const auto& words : {WordList{"light"}, WordList{"light", "2", "1;2"}, WordList{"light", "two"}}) {
        const auto result = test::run_child(test::corvane_program(), words, environment);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.err, "Error: light DISPLAY [X,Y ...]\n");
        EXPECT_EQ(result.out, "");
    }
    const auto missing = test::run_child(test::corvane_program(), {"light", "9"}, environment);
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.err, "Error: no display 9\n");
}

}  // namespace
}  // namespace corvane::host
