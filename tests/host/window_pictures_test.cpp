/*
 * Checks how pictures of windows and displays are made, compared and turned into JPEG files. The
 * fake windows paint one colour and record each print or screen copy, so a test sees which
 * rectangle was asked for and at what size, not just the pixels that came back. Files are read
 * back with the JPEG library itself and compared with a tolerance, because the format is lossy.
 * The last tests cover the choice of quality when a file has to stay within a budget.
 */
#include <gtest/gtest.h>

#include <random>

#include <turbojpeg.h>

#include "desktop/jpeg.hpp"
#include "desktop/window_pictures.hpp"
#include "support/log_capture.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using platform::ScreenRect;
using platform::WindowHandle;
using Print = test::FakeTopLevelWindows::PrintRequest;

// An empty rgb means that the header or the pixels could not be read; width and height may be set
// even so.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads a JPEG back with the library's own decoder.
Decoded decode(const std::vector<std::uint8_t>& jpeg) {
    Decoded out;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &out.width, &out.height, &subsampling, &colourspace) == 0) {
        out.rgb.resize(std::size_t(out.width) * out.height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0) != 0)
            out.rgb.clear();
    }
    tjDestroy(handle);
    return out;
}

// The seed fixes the bytes, so the file sizes the tests rely on do not vary from run to run.
std::vector<std::uint8_t> noise(std::uint32_t width, std::uint32_t height, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> rgb(std::size_t(width) * height * 3);
    for (auto& byte : rgb) byte = static_cast<std::uint8_t>(random());
    return rgb;
}

TEST(WindowPicturesWindow, IsMadeAtItsFinalSizeFromTheRectangleToShow) {
    struct Case {
        const char* what;
        ScreenRect rect;
        std::optional<ScreenRect> bounds;
        std::uint32_t edge;
        ScreenRect shown;
        std::uint32_t width;
        std::uint32_t height;
    };
    // The edge limits the longer side and the other follows in proportion: 333 by 1000 at 64 gives
    // 333 * 64 / 1000 = 21.3, so 21. 100 by 25 at 50 gives 12.5, so 13, and 2000 by 1 at 64 would
    // give 0 but is kept at 1. Frame bounds cut the rectangle before scaling: 986 by 493 becomes
    // 320 by 160. Bounds that do not meet the window are ignored.
    const Case cases[] = {
        {"a wide window", {0, 0, 1000, 500}, std::nullopt, 320, {0, 0, 1000, 500}, 320, 160},
        {"a small window is not enlarged", {10, 20, 310, 220}, std::nullopt, 320, {10, 20, 310, 220}, 300, 200},
        {"halves round away from zero", {0, 0, 100, 25}, std::nullopt, 50, {0, 0, 100, 25}, 50, 13},
        {"a tall window", {0, 0, 333, 1000}, std::nullopt, 64, {0, 0, 333, 1000}, 21, 64},
        {"a thin window keeps one pixel", {0, 0, 2000, 1}, std::nullopt, 64, {0, 0, 2000, 1}, 64, 1},
        {"cut to the frame bounds", {0, 0, 1000, 500}, ScreenRect{7, 0, 993, 493}, 320, {7, 0, 993, 493}, 320, 160},
        {"bounds that leave nothing", {0, 0, 1000, 500}, ScreenRect{2000, 0, 3000, 500}, 320, {0, 0, 1000, 500}, 320, 160},
        {"the largest window", {0, 0, 16384, 100}, std::nullopt, 320, {0, 0, 16384, 100}, 320, 2},
    };
    for (const auto& c : cases) {
        test::FakeTopLevelWindows windows;
        windows.add({.handle = 0x10, .title = "Window", .rect = c.rect, .frame_bounds = c.bounds, .colour = 0x112233});
        const auto picture = window_picture(windows, WindowHandle{0x10}, c.edge);
        ASSERT_TRUE(picture) << c.what;
        EXPECT_EQ(picture->width, c.width) << c.what;
        EXPECT_EQ(picture->height, c.height) << c.what;
        // Exactly one print, already at the final size: the whole window's rectangle, the part to
        // show, then width and height. Nothing larger is fetched and shrunk afterwards.
        EXPECT_EQ(windows.prints(), (std::vector<Print>{{0x10, c.rect, c.shown, c.width, c.height}})) << c.what;
        ASSERT_EQ(picture->rgb.size(), std::size_t(c.width) * c.height * 3) << c.what;
        // The colour 0x112233 comes out in the order red, green, blue.
        EXPECT_EQ(picture->rgb[0], 0x11) << c.what;
        EXPECT_EQ(picture->rgb[1], 0x22) << c.what;
        EXPECT_EQ(picture->rgb[2], 0x33) << c.what;
    }
}

TEST(WindowPicturesWindow, SomeWindowsGiveNone) {
    struct Case {
        const char* what;
        test::FakeTopLevelWindows::Window window;
        bool printed;
    };
    // The flag tells the two groups apart. The first windows are refused before anything is
    // printed; for the last two, only the result of the print shows that there is no picture. The
    // limit is on the extent and not on the coordinates: from -5 to 16380 is 16385 pixels, one
    // more than the largest size allowed.
    const Case cases[] = {
        {"a minimised window", {.handle = 0x10, .title = "W", .minimized = true}, false},
        {"a hung window", {.handle = 0x10, .title = "W", .hung = true}, false},
        {"a window without a title", {.handle = 0x10, .title = ""}, false},
        {"a window 16385 pixels wide", {.handle = 0x10, .title = "W", .rect = {0, 0, 16385, 10}}, false},
        {"a window 16385 pixels high", {.handle = 0x10, .title = "W", .rect = {0, -5, 10, 16380}}, false},
        {"a window of no width", {.handle = 0x10, .title = "W", .rect = {5, 0, 5, 10}}, false},
        {"a window that does not draw itself", {.handle = 0x10, .title = "W", .colour = std::nullopt}, true},
        {"a window that draws only black", {.handle = 0x10, .title = "W", .colour = 0}, true},
    };
    for (const auto& c : cases) {
        test::FakeTopLevelWindows windows;
        windows.add(c.window);
        EXPECT_EQ(window_picture(windows, WindowHandle{0x10}, 320), std::nullopt) << c.what;
        EXPECT_EQ(windows.prints().empty(), !c.printed) << c.what;
    }
    test::FakeTopLevelWindows windows;
    EXPECT_EQ(window_picture(windows, WindowHandle{0x10}, 320), std::nullopt) << "a window that is not there";
}

TEST(WindowPicturesWindow, AFailedPictureIsADebugLine) {
    // Has to exist before the pictures are tried, since the lines are what this test checks.
    test::LogCapture log;
    test::FakeTopLevelWindows windows;
    windows.add({.handle = 0xab, .title = "Dark", .colour = 0});
    windows.add({.handle = 0xac, .title = "Silent", .colour = std::nullopt});
    window_picture(windows, WindowHandle{0xab}, 320);
    window_picture(windows, WindowHandle{0xac}, 320);
    // The two reasons are kept apart: a window that drew only black, and one that did not draw at
    // all.
    EXPECT_EQ(log.targeted_lines(), (std::vector<std::string>{
                               "DEBUG corvane::toplevel: windows: no picture of window 0xab: nothing was drawn",
                               "DEBUG corvane::toplevel: windows: no picture of window 0xac: the window did not draw itself",
                           }));
}

TEST(WindowPicturesDisplay, SizeFollowsTheWantedWidthWithinTheDisplayAnd640) {
    struct Case {
        ScreenRect rect;
        std::uint32_t wanted;
        PictureSize size;
    };
    // The wanted width is brought into 64 to 640 and then held to the display's own width; the
    // height follows. For 1920 by 1080, a wish of 1000 becomes 640 and the height 1080 * 640 /
    // 1920 = 360. A wish of 0 or 10 becomes 64. For 640 by 427 at 100 the height is 66.7, rounded
    // to 67. Neither side drops below 1, not even for a display of no width.
    const Case cases[] = {
        {{0, 0, 1920, 1080}, 320, {320, 180}}, {{0, 0, 1920, 1080}, 1000, {640, 360}},
        {{0, 0, 100, 80}, 320, {100, 80}},     {{0, 0, 3840, 2160}, 320, {320, 180}},
        {{0, 0, 3840, 2160}, 10, {64, 36}},    {{1280, 0, 2560, 720}, 0, {64, 36}},
        {{0, 0, 1000, 1}, 64, {64, 1}},        {{0, 0, 0, 50}, 320, {1, 50}},
        {{0, 0, 640, 427}, 100, {100, 67}},
    };
    for (const auto& c : cases) EXPECT_EQ(display_picture_size(c.rect, c.wanted), c.size) << c.wanted;
}

TEST(WindowPicturesDisplay, IsAJpegOfTheScreenAtItsSize) {
    test::FakeTopLevelWindows windows;
    windows.set_screen([](const ScreenRect&) { return 0x2080E0u; });
    const auto picture = display_picture_jpeg(windows, {0, 0, 3840, 2160}, 10);
    ASSERT_TRUE(picture) << picture.error().chain_text();
    EXPECT_EQ(picture->width, 64u);
    EXPECT_EQ(picture->height, 36u);
    // The copy covers the whole display, is asked for at the final size, and carries 0 in place of
    // a window handle.
    EXPECT_EQ(windows.screen_copies(), (std::vector<Print>{{0, {0, 0, 3840, 2160}, {0, 0, 3840, 2160}, 64, 36}}));
    const auto decoded = decode(picture->jpeg);
    EXPECT_EQ(decoded.width, 64);
    EXPECT_EQ(decoded.height, 36);
    ASSERT_FALSE(decoded.rgb.empty());
    EXPECT_NEAR(decoded.rgb[0], 0x20, 3);
    EXPECT_NEAR(decoded.rgb[1], 0x80, 3);
    EXPECT_NEAR(decoded.rgb[2], 0xE0, 3);

    // From here on a copy of this rectangle fails, which must come back as an error and not as an
    // empty picture.
    windows.fail_screen({0, 0, 100, 100});
    const auto failed = display_picture_jpeg(windows, {0, 0, 100, 100}, 320);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the screen could not be copied");
}

TEST(WindowPicturesChange, MoreThanOnePixelInAThousandBytesMustDiffer) {
    const std::vector<std::uint8_t> small(300, 100);  // 100 pixels
    // A pixel counts as changed once one of its bytes differs by 25 or more, up or down: 125
    // against 100 counts, 76 against 100 does not.
    auto one_by_25 = small;
    one_by_25[4] = 125;
    auto one_by_24 = small;
    one_by_24[4] = 76;
    // The limit is the length divided by 1000, and more pixels than that must differ. For 300
    // bytes it is 0, so a single pixel will do.
    EXPECT_TRUE(picture_changed(one_by_25, small)) << "one pixel is enough below 1000 bytes";
    EXPECT_FALSE(picture_changed(one_by_24, small)) << "a change of 24 never counts";
    EXPECT_FALSE(picture_changed(small, small));
    EXPECT_TRUE(picture_changed(std::vector<std::uint8_t>(303, 100), small)) << "another length";

    const std::vector<std::uint8_t> large(320 * 180 * 3, 50);  // 172,800 bytes
    const auto with_differing = [&](int pixels, int by) {
        auto changed = large;
        // Changes only the third byte of each pixel, so one channel has to be enough. 50 + 200 is
        // 250 and still fits in a byte.
        for (int p = 0; p < pixels; ++p) changed[std::size_t(p) * 3 + 2] = static_cast<std::uint8_t>(50 + by);
        return changed;
    };
    // 172,800 / 1000 is 172: that many changed pixels are not yet more than the limit, and 173
    // are.
    EXPECT_FALSE(picture_changed(with_differing(172, 200), large));
    EXPECT_TRUE(picture_changed(with_differing(173, 200), large));
    // The number of pixels does not make up for a small difference: 10,000 of them, each off by
    // 24, count as none.
    EXPECT_FALSE(picture_changed(with_differing(10000, 24), large));
    // A trailing partial pixel is not compared.
    auto ragged_before = large;
    // Both pictures grow by one byte, so their lengths still agree and the rule for another length
    // does not apply.
    ragged_before.push_back(0);
    auto ragged_now = large;
    ragged_now.push_back(255);
    EXPECT_FALSE(picture_changed(ragged_now, ragged_before));
}

TEST(WindowPicturesJpeg, EncodesRgbAtQuality60) {
    std::vector<std::uint8_t> rgb;
    for (int i = 0; i < 40 * 30; ++i) rgb.insert(rgb.end(), {200, 40, 10});
    const auto jpeg = encode_jpeg(rgb, 40, 30);
    ASSERT_TRUE(jpeg) << jpeg.error().chain_text();
    // The same input and quality give the same bytes, so equality shows which quality was used;
    // the comparison with 90 shows that the quality does make a difference.
    EXPECT_EQ(*jpeg, *encode_jpeg_at(rgb, 40, 30, 60));
    EXPECT_NE(*jpeg, *encode_jpeg_at(rgb, 40, 30, 90));
    const auto decoded = decode(*jpeg);
    EXPECT_EQ(decoded.width, 40);
    EXPECT_EQ(decoded.height, 30);
    ASSERT_FALSE(decoded.rgb.empty());
    EXPECT_NEAR(decoded.rgb[0], 200, 4);
    EXPECT_NEAR(decoded.rgb[1], 40, 4);
    EXPECT_NEAR(decoded.rgb[2], 10, 4);
}

TEST(WindowPicturesJpeg, RefusesBytesThatAreNoPictureOfTheSize) {
    const std::vector<std::uint8_t> rgb(30, 0);
    // 30 bytes are 10 pixels. 4 by 3 would need 36 bytes, and a side of 0 is refused as well.
    for (const auto& [width, height] : {std::pair{4u, 3u}, std::pair{0u, 10u}, std::pair{10u, 0u}}) {
        const auto jpeg = encode_jpeg(rgb, width, height);
        ASSERT_FALSE(jpeg);
        EXPECT_EQ(jpeg.error().message(), "JPEG encoding failed");
    }
    // The variant with a budget reports the same refusal as nullopt, without an error to read.
    EXPECT_EQ(encode_jpeg_within(rgb, 4, 3, 40000, 65536), std::nullopt);
}

TEST(WindowPicturesJpeg, WithinABudgetTheQualityStepsDownAndTheCapBoundsTheLast) {
    // Noise compresses badly, so each quality step gives a clearly smaller file.
    const auto rgb = noise(200, 150, 7);
    std::vector<std::size_t> sizes;
    for (const int quality : {60, 45, 30, 15}) sizes.push_back(encode_jpeg_at(rgb, 200, 150, quality)->size());
    // The cases below need strictly falling sizes: were two steps equally large, a budget could
    // not tell which one was chosen.
    ASSERT_GT(sizes[0], sizes[1]);
    ASSERT_GT(sizes[1], sizes[2]);
    ASSERT_GT(sizes[2], sizes[3]);
    const auto at = [&](int quality) { return *encode_jpeg_at(rgb, 200, 150, quality); };

    // The last two arguments are the budget and the cap. A file exactly as large as the budget
    // fits, so the first quality is kept.
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[0], sizes[0]), at(60));
    // One byte less moves on to the next quality. The cap of 0 has no effect as long as some step
    // fits the budget.
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[0] - 1, 0), at(45));
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[2], 0), at(30));
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[3], 0), at(15));
    // No step fits, so the smallest file, at quality 15, is held against the cap instead, and a
    // size equal to the cap still passes.
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[3] - 1, sizes[3]), at(15)) << "over budget, within the cap";
    EXPECT_EQ(encode_jpeg_within(rgb, 200, 150, sizes[3] - 1, sizes[3] - 1), std::nullopt) << "over the cap";
}

TEST(WindowPicturesJpeg, TheWindowBudgetKeepsAFileBetweenBudgetAndCapButNotAboveIt) {
    // Noise pictures whose quality-15 files lie between 40,000 and 65,536 bytes, and above it.
    const auto within = noise(540, 540, 3);
    const auto within_size = encode_jpeg_at(within, 540, 540, 15)->size();
    // These two checks make sure that the noise really lands between budget and cap; otherwise the
    // comparison below would test another case.
    ASSERT_GT(within_size, 40000u);
    ASSERT_LE(within_size, 65536u);
    EXPECT_EQ(encode_jpeg_within(within, 540, 540, 40000, 65536), *encode_jpeg_at(within, 540, 540, 15));

    const auto beyond = noise(800, 800, 3);
    ASSERT_GT(encode_jpeg_at(beyond, 800, 800, 15)->size(), 65536u);
    // Above the cap there is no picture at all, rather than one that is too large.
    EXPECT_EQ(encode_jpeg_within(beyond, 800, 800, 40000, 65536), std::nullopt);
}

}  // namespace
}  // namespace corvane::host
