/*
 * Runs the X11 window calls against live test windows, each a program of its own, and checks the
 * picture scaling on plain bytes. The fixture's SetUp prepares the desktop and then makes the
 * `windows_` object that its tests ask. A test opens windows with known titles, places and
 * colours, acts through `windows_`, and compares the answers with what it opened. Some windows
 * also report by a line of text what they did with a request, and the test reads that line before
 * it looks at the desktop again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "corvane/platform/top_level_windows.hpp"
#include "linux/picture_scaling.hpp"
#include "linux/top_level_windows_linux.hpp"
#include "support/window_desktop.hpp"

#include <X11/keysym.h>

namespace corvane::platform {
namespace {

// Fetches the list anew on each call, so it can serve as the condition of a polling wait.
bool listed(TopLevelWindows& windows, std::uint64_t handle) {
    const auto all = windows.list();
    return std::find(all.begin(), all.end(), WindowHandle{handle}) != all.end();
}

// Place 0 is the front. A handle that is not in the list gives all.size(), one past the last
// place.
std::ptrdiff_t place_of(const std::vector<WindowHandle>& all, std::uint64_t handle) {
    return std::find(all.begin(), all.end(), WindowHandle{handle}) - all.begin();
}

// The pixel's blue, green and red as RRGGBB.
std::uint32_t colour_at(const BgraPicture& picture, std::uint32_t x, std::uint32_t y) {
    // Rows follow each other without padding, four bytes a pixel. In a picture 32 wide, pixel (15,
    // 10) starts at byte (10 * 32 + 15) * 4 = 1340. Widening y first keeps the product out of
    // 32-bit arithmetic. The fourth byte is left out of the result.
    const auto* p = picture.pixels.data() + (std::size_t(y) * picture.width + x) * 4;
    return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

// True for a picture without pixels as well, so the tests check the size before they rely on it.
bool all_of_colour(const BgraPicture& picture, std::uint32_t colour) {
    for (std::uint32_t y = 0; y < picture.height; ++y)
        for (std::uint32_t x = 0; x < picture.width; ++x)
            if (colour_at(picture, x, y) != colour) return false;
    return true;
}

class TopLevelWindowsX11 : public test::WindowDesktopFixture {
protected:
    void SetUp() override {
        WindowDesktopFixture::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be asked for here before the desktop is used. GoogleTest then leaves the test body out,
        // and `windows_` stays null.
        if (IsSkipped() || HasFatalFailure()) return;
        // The tests count on three monitors side by side: x 0 to 1280 and 1280 to 2560, both 720
        // high, and 2560 to 3840, 1080 high.
        carve_three();
        windows_ = x11_top_level_windows({}, kPatient);
    }

    // Bounds a loaded machine keeps within; every wait ends as soon as what it waits for is true.
    static constexpr X11WindowTimes kPatient{.ping_wait = std::chrono::seconds(10),
                                             .manager_wait = std::chrono::seconds(10)};

    std::shared_ptr<TopLevelWindows> windows_;
};

TEST_F(TopLevelWindowsX11, ListsTheManagedWindowsFrontToBackWithTheirFacts) {
    auto left = open_window({.title = "Left — notes", .x = 100, .y = 100});
    auto middle = open_window({.title = "Middle", .x = 1400, .y = 200, .width = 200, .height = 100});
    // A window just opened may not be listed yet, so this polls; the order checked below means
    // nothing until the window is there.
    ASSERT_TRUE(eventually([&] { return listed(*windows_, middle->handle()); }));

    const auto all = windows_->list();
    EXPECT_LT(place_of(all, middle->handle()), place_of(all, left->handle())) << "the newer window is in front";
    const WindowHandle window{left->handle()};
    EXPECT_EQ(windows_->title(window), "Left — notes");
    EXPECT_EQ(windows_->class_name(window), "XTestWindow");
    EXPECT_EQ(windows_->process_id(window), std::uint32_t(left->pid()));
    EXPECT_EQ(windows_->process_image_path(std::uint32_t(left->pid())),
              std::filesystem::canonical(test::TestWindow::program()).string());
    EXPECT_EQ(windows_->file_description("/usr/bin/openbox"), std::nullopt);
    // Left, top, right and bottom, with the last two exclusive: a window at 100, 100 of the
    // default 320 x 200 ends at 420, 300.
    EXPECT_EQ(windows_->window_rect(window), (ScreenRect{100, 100, 420, 300}));
    EXPECT_EQ(windows_->restored_rect(window), (ScreenRect{100, 100, 420, 300}));
    EXPECT_EQ(windows_->frame_bounds(window), std::nullopt);
    EXPECT_EQ(windows_->monitor_of(window), (ScreenRect{0, 0, 1280, 720}));
    // The window spans x 1400 to 1600, wholly within the second monitor.
    EXPECT_EQ(windows_->monitor_of(WindowHandle{middle->handle()}), (ScreenRect{1280, 0, 2560, 720}));
    EXPECT_TRUE(windows_->exists(window));
    EXPECT_TRUE(windows_->visible(window));
    EXPECT_FALSE(windows_->minimized(window));
    EXPECT_TRUE(windows_->enabled(window));
    EXPECT_FALSE(windows_->hung(window));
    const auto style = windows_->style(window);
    EXPECT_FALSE(style.tool_window);
    EXPECT_FALSE(style.app_window);
    EXPECT_FALSE(style.no_activate);
    EXPECT_EQ(windows_->owner(window), std::nullopt);
    // A window without an owner is its own root owner.
    EXPECT_EQ(windows_->root_owner(window), window);
    EXPECT_EQ(windows_->cloaked(window), std::nullopt);
}

TEST_F(TopLevelWindowsX11, TheMonitorOfARectangleIsTheOneWithTheLargestShareElseTheNearest) {
    // The rectangle has 80 columns on the first monitor and 120 on the second.
    EXPECT_EQ(windows_->monitor_of_rect({1200, 0, 1400, 100}), (ScreenRect{1280, 0, 2560, 720}));
    // Here the first monitor has 280 columns and the second 120, so the larger share wins again,
    // on the other side.
    EXPECT_EQ(windows_->monitor_of_rect({1000, 0, 1400, 100}), (ScreenRect{0, 0, 1280, 720}));
    // Touches no monitor: it lies below the second, which ends at y 720, and left of the third,
    // which starts at x 2560. The third is 60 pixels away and the second 180.
    EXPECT_EQ(windows_->monitor_of_rect({2400, 900, 2500, 1000}), (ScreenRect{2560, 0, 3840, 1080}));
    EXPECT_EQ(windows_->monitor_of_rect({-500, -500, -400, -400}), (ScreenRect{0, 0, 1280, 720}));
    // Also below the second monitor, but now 180 pixels from it and 460 from the third.
    EXPECT_EQ(windows_->monitor_of_rect({2000, 900, 2100, 1000}), (ScreenRect{1280, 0, 2560, 720}));
}

TEST_F(TopLevelWindowsX11, MinimisesRestoresAndBringsToTheFront) {
    auto first = open_window({.title = "First"});
    auto second = open_window({.title = "Second", .x = 300});
    const WindowHandle window{first->handle()};

    // The checks that follow do not poll: set_foreground, minimize and restore must return only
    // once the desktop shows their effect.
    EXPECT_TRUE(windows_->set_foreground(window));
    EXPECT_EQ(windows_->foreground(), window);
    EXPECT_EQ(place_of(windows_->list(), first->handle()), 0) << "in front of the others";

    EXPECT_TRUE(windows_->minimize(window));
    EXPECT_TRUE(windows_->minimized(window));
    EXPECT_TRUE(windows_->visible(window)) << "a minimised window still counts as shown";
    // Being minimised does not cost the window its monitor.
    EXPECT_EQ(windows_->monitor_of(window), (ScreenRect{0, 0, 1280, 720}));

    EXPECT_TRUE(windows_->restore(window));
    EXPECT_FALSE(windows_->minimized(window));
}

// The window manager is still handing the keyboard to a window it has just mapped when the
// request for an older window comes in, and must not end up giving it to the new one.
TEST_F(TopLevelWindowsX11, AWindowBroughtForwardJustAsAnotherOpensKeepsTheKeyboardAndTheFront) {
    auto older = open_window({.title = "Older"});
    const WindowHandle window{older->handle()};
    // Holds the newer windows until the test ends, so they pile up from round to round.
    std::vector<std::unique_ptr<test::TestWindow>> newer;
    // The outcome hangs on timing, so one round could pass by luck; eight give the race more
    // chances to show.
    for (int round = 0; round < 8; ++round) {
        newer.push_back(open_window({.title = "Newer", .x = 300 + 20 * round}));
        ASSERT_TRUE(windows_->set_foreground(window)) << "round " << round;
        EXPECT_EQ(windows_->foreground(), window) << "round " << round;
        EXPECT_EQ(place_of(windows_->list(), window.value), 0) << "round " << round;
    }
}

TEST_F(TopLevelWindowsX11, MovesAWindowByItsTopLeftCorner) {
    auto window = open_window({.title = "Mover", .x = 100, .y = 100, .width = 300, .height = 150});
    auto other = open_window({.title = "Keeps the keyboard", .x = 600});
    const WindowHandle handle{window->handle()};
    // Gives the keyboard to the other window first; otherwise the check after the move could not
    // tell whether moving took it.
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{other->handle()}));

    ASSERT_TRUE(windows_->move_window(handle, 1500, 333));
    // Only the corner changes: 1500 + 300 = 1800 and 333 + 150 = 483 keep the size the window was
    // opened with.
    EXPECT_EQ(windows_->window_rect(handle), (ScreenRect{1500, 333, 1800, 483}));
    EXPECT_EQ(windows_->monitor_of(handle), (ScreenRect{1280, 0, 2560, 720}));
    EXPECT_EQ(windows_->foreground(), WindowHandle{other->handle()}) << "the keyboard stays";
    // An id that belongs to no window must come back as an error, not as a move that seems to have
    // worked.
    const auto gone = windows_->move_window(WindowHandle{0x7FFFFFF}, 0, 0);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "no such window");
}

TEST_F(TopLevelWindowsX11, TellsWhetherAltIsHeld) {
    EXPECT_FALSE(windows_->alt_held());
    {
        // The key is held for the life of this object; the inner block ends it, so the next check
        // sees Alt released.
        test::HeldKey alt(server_->display(), XK_Alt_L);
        EXPECT_TRUE(windows_->alt_held());
    }
    EXPECT_FALSE(windows_->alt_held());
    test::HeldKey right_alt(server_->display(), XK_Alt_R);
    EXPECT_TRUE(windows_->alt_held());
}

TEST_F(TopLevelWindowsX11, AModalDialogDisablesTheWindowThatOwnsIt) {
    // With `ask` set, the window answers a close request by opening a modal dialog and writing the
    // dialog's id as a line, instead of closing.
    auto asking = open_window({.title = "Editor", .ask = true});
    const WindowHandle window{asking->handle()};
    // True says that the request was delivered, not that the window closed; this one stays open.
    ASSERT_TRUE(windows_->post_close(window));
    const auto line = asking->read_line();
    // rfind with position 0 tests for a prefix. It must hold before the next line, which reads
    // from offset 7, just after "dialog ", where base 16 accepts the leading 0x.
    ASSERT_EQ(line.rfind("dialog 0x", 0), 0u) << line;
    const WindowHandle dialog{std::strtoull(line.c_str() + 7, nullptr, 16)};

    EXPECT_TRUE(windows_->exists(window));
    EXPECT_FALSE(windows_->enabled(window));
    EXPECT_TRUE(windows_->enabled(dialog));
    EXPECT_EQ(windows_->owner(dialog), window);
    EXPECT_EQ(windows_->root_owner(dialog), window);
    EXPECT_EQ(windows_->title(dialog), "Save changes?");
    EXPECT_TRUE(listed(*windows_, dialog.value));
}

TEST_F(TopLevelWindowsX11, AWindowAskedToCloseThatClosesIsGone) {
    auto closing = open_window({.title = "Closes"});
    const WindowHandle window{closing->handle()};
    ASSERT_TRUE(windows_->post_close(window));
    EXPECT_EQ(closing->read_line(), "closing");
    // The line is written while the window is still closing, so its disappearance has to be polled
    // for.
    EXPECT_TRUE(eventually([&] { return !windows_->exists(window); }));
    EXPECT_FALSE(windows_->post_close(window)) << "a window that is gone takes no request";
    EXPECT_FALSE(windows_->minimize(window));
    EXPECT_FALSE(windows_->set_foreground(window));
    EXPECT_EQ(windows_->window_rect(window), std::nullopt);
    EXPECT_EQ(windows_->title(window), "");
    EXPECT_FALSE(windows_->exists(WindowHandle{0}));
    // X window ids fit in 32 bits. This handle is the first value beyond them and would turn into
    // 0 if it were merely cut down.
    EXPECT_FALSE(windows_->exists(WindowHandle{0x1'0000'0000ull}));
}

TEST_F(TopLevelWindowsX11, AProgramThatDoesNotAnswerPingsIsHung) {
    auto hung = open_window({.title = "Stuck", .hung = true});
    auto fine = open_window({.title = "Fine", .x = 500});
    // A second object with a short ping wait tells the stuck window within moments. The answering
    // window is asked through the patient `windows_`, so a slow machine does not make it look
    // hung.
    auto impatient = x11_top_level_windows({}, {.ping_wait = std::chrono::milliseconds(300)});
    EXPECT_TRUE(impatient->hung(WindowHandle{hung->handle()}));
    EXPECT_FALSE(windows_->hung(WindowHandle{fine->handle()}));
}

TEST_F(TopLevelWindowsX11, TitlesAndClassNamesAreTextCutAfterTheirLimit) {
    const std::string fffd = "\xEF\xBF\xBD";
    auto bad = open_window({.title = "Cut \xF0\x9F\x98 and \xFF\xFE end", .class_name = "Bad\xC3"});
    // The three bytes after "Cut " begin a four-byte character that never ends and become one
    // replacement character; FF and FE can start nothing and become one each.
    EXPECT_EQ(windows_->title(WindowHandle{bad->handle()}), "Cut " + fffd + " and " + fffd + fffd + " end");
    EXPECT_EQ(windows_->class_name(WindowHandle{bad->handle()}), "Bad" + fffd);

    std::string long_title;
    for (int i = 0; i < 600; ++i) long_title += "\xC3\xA9";
    auto long_one = open_window({.title = long_title, .x = 500});
    // Each character takes two bytes, so the 600 are cut to 511 whole ones, 1022 bytes, and not in
    // the middle of one.
    EXPECT_EQ(windows_->title(WindowHandle{long_one->handle()}), long_title.substr(0, 511 * 2));
}

TEST_F(TopLevelWindowsX11, AUtilityWindowIsAToolWindow) {
    auto tool = open_window({.title = "Palette", .tool = true});
    EXPECT_TRUE(windows_->style(WindowHandle{tool->handle()}).tool_window);
}

TEST_F(TopLevelWindowsX11, PicturesAWindowWithItsCoveredPartsAndTheScreen) {
    auto blue = open_window({.title = "Blue", .x = 100, .y = 100, .width = 320, .height = 200, .colour = 0x3366CC});
    auto red = open_window({.title = "Red", .x = 200, .y = 150, .width = 100, .height = 100, .colour = 0xFF0000});
    // Red spans 200 to 300 by 150 to 250, wholly inside blue. It must be in front, or nothing of
    // blue would be covered.
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{red->handle()}));
    const WindowHandle window{blue->handle()};
    const ScreenRect rect{100, 100, 420, 300};

    const auto whole = windows_->print_window(window, rect, rect, 320, 200);
    ASSERT_TRUE(whole) << whole.error().chain_text();
    EXPECT_EQ(whole->width, 320u);
    EXPECT_EQ(whole->height, 200u);
    EXPECT_TRUE(all_of_colour(*whole, 0x3366CC)) << "the part the red window covers comes out too";

    // The third argument picks the part of the window to picture, in screen coordinates: 160 x 100
    // pixels shrink by ten to 16 x 10. The part reaches under the red window.
    const auto small = windows_->print_window(window, rect, {110, 120, 270, 220}, 16, 10);
    ASSERT_TRUE(small) << small.error().chain_text();
    EXPECT_EQ(small->pixels.size(), 16u * 10 * 4);
    EXPECT_TRUE(all_of_colour(*small, 0x3366CC));

    // Each result pixel stands for 10 x 10 screen pixels. Pixel (15, 10) covers 250 to 260 by 200
    // to 210, inside red, while the first and last pixels lie in blue's corners.
    const auto screen = windows_->copy_screen({100, 100, 420, 300}, 32, 20);
    ASSERT_TRUE(screen) << screen.error().chain_text();
    EXPECT_EQ(colour_at(*screen, 0, 0), 0x3366CCu);
    EXPECT_EQ(colour_at(*screen, 15, 10), 0xFF0000u) << "the screen shows the red window on top";
    EXPECT_EQ(colour_at(*screen, 31, 19), 0x3366CCu);

    // The third monitor ends at 3840, 1080. At one to one, pixel (79, 39) is screen pixel (3879,
    // 1099), past both edges; the copy still succeeds.
    const auto beyond = windows_->copy_screen({3800, 1060, 3880, 1100}, 80, 40);
    ASSERT_TRUE(beyond) << beyond.error().chain_text();
    EXPECT_EQ(colour_at(*beyond, 79, 39), 0u) << "beyond the screen is black";

    // A rectangle without width is refused.
    EXPECT_FALSE(windows_->copy_screen({10, 10, 10, 20}, 4, 4));
    const auto gone = windows_->print_window(WindowHandle{0x7FFFFFF}, rect, rect, 32, 20);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "the window did not draw itself");
}

TEST(TopLevelWindowsPictureScaling, AveragesTheSourcePixelsEachPixelCovers) {
    // 4 x 2, blue channel only: 0 40 80 120 / 0 40 80 120.
    std::vector<std::uint8_t> pixels;
    for (int row = 0; row < 2; ++row)
        for (std::uint8_t blue : {0, 40, 80, 120}) pixels.insert(pixels.end(), {blue, 0, 0, 0});
    // The part is given as x, y, width and height, unlike a ScreenRect. Each result pixel averages
    // a 2 x 2 block: (0 + 40 + 0 + 40) / 4 = 20 and (80 + 120 + 80 + 120) / 4 = 100.
    const auto halved = scale_bgra(pixels, 4, 2, {0, 0, 4, 2}, 2, 1);
    ASSERT_TRUE(halved);
    EXPECT_EQ(halved->pixels, (std::vector<std::uint8_t>{20, 0, 0, 0, 100, 0, 0, 0}));

    // The last two pixels of the lower row: (80 + 120) / 2 = 100.
    const auto part = scale_bgra(pixels, 4, 2, {2, 1, 2, 1}, 1, 1);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixels, (std::vector<std::uint8_t>{100, 0, 0, 0}));

    // One source pixel grows to four; bytes 0 and 12 are the blue of the first and the last.
    const auto grown = scale_bgra(pixels, 4, 2, {3, 0, 1, 1}, 2, 2);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->pixels[0], 120);
    EXPECT_EQ(grown->pixels[12], 120);

    // Column 3 plus width 2 reaches 5 in a picture 4 wide.
    EXPECT_FALSE(scale_bgra(pixels, 4, 2, {3, 0, 2, 1}, 1, 1)) << "outside the picture";
    EXPECT_FALSE(scale_bgra(pixels, 4, 2, {0, 0, 4, 2}, 0, 1));
}

}  // namespace
}  // namespace corvane::platform
