/*
 * Checks which windows are offered as program windows and what an entry says about each. The first
 * tests put single fake windows to the rules for counting as a program window and for finding its
 * monitor; the others build whole lists, where entries follow the order in which the windows were
 * added. An entry joins several sources: the window gives title and state, its process leads to
 * the program file and so to a name, and its monitor is matched with the displays on offer.
 */
#include <gtest/gtest.h>

#include "desktop/window_list.hpp"
#include "desktop/window_rules.hpp"
#include "support/log_capture.hpp"
#include "support/fake_top_level_windows.hpp"

namespace corvane::host {
namespace {

using platform::Monitor;
using platform::ScreenRect;
using platform::WindowHandle;
using Window = test::FakeTopLevelWindows::Window;

Monitor display(std::uint32_t id, std::int32_t left, std::int32_t right) {
    Monitor monitor;
    monitor.id = id;
    monitor.left = left;
    monitor.right = right;
    monitor.bottom = 720;
    return monitor;
}

// Only two displays, though a test below sets three monitors, so a window can be on a monitor that
// has no display id.
const std::vector<Monitor> kDisplays{display(1, 0, 1280), display(2, 1280, 2560)};

TEST(WindowListWindowRules, WhichWindowsCountAsProgramWindows) {
    struct Case {
        const char* what;
        Window window;
        bool counts;
    };
    // The combined cases show which mark wins: being marked as a program window outweighs having
    // an owner, but not being a tool window. Unknown cloaking counts as not cloaked, so a window
    // is not lost because the question could not be answered.
    const Case cases[] = {
        {"a plain shown window", {.handle = 1}, true},
        {"a hidden window", {.handle = 1, .visible = false}, false},
        {"a minimised window", {.handle = 1, .minimized = true}, true},
        {"a tool window", {.handle = 1, .style = {.tool_window = true}}, false},
        {"a tool window marked as a program window", {.handle = 1, .style = {.tool_window = true, .app_window = true}}, false},
        {"an owned window", {.handle = 1, .owner = 7}, false},
        {"an owned window marked as a program window", {.handle = 1, .style = {.app_window = true}, .owner = 7}, true},
        {"a window that never takes the keyboard", {.handle = 1, .style = {.no_activate = true}}, false},
        {"a cloaked window", {.handle = 1, .cloaked = true}, false},
        {"a window whose cloaking is unknown", {.handle = 1, .cloaked = std::nullopt}, true},
        {"the desktop", {.handle = 1, .class_name = "Progman"}, false},
        {"the desktop's worker", {.handle = 1, .class_name = "WorkerW"}, false},
        {"a taskbar", {.handle = 1, .class_name = "Shell_TrayWnd"}, true},
    };
    for (const auto& c : cases) {
        // A new set for each case, as the cases share handle 1.
        test::FakeTopLevelWindows windows;
        windows.add(c.window);
        EXPECT_EQ(is_app_window(windows, WindowHandle{1}), c.counts) << c.what;
    }
}

TEST(WindowListWindowRules, AMinimisedWindowIsOnTheMonitorItGoesBackTo) {
    test::FakeTopLevelWindows windows;
    windows.set_monitors({{0, 0, 1280, 720}, {1280, 0, 2560, 720}});
    // While minimised the window's own rectangle lies far off any monitor. The restored one, from
    // x 1300 to 1400, puts it on the second monitor.
    windows.add({.handle = 1, .minimized = true, .rect = {-32000, -32000, -31840, -31972}, .restored = ScreenRect{1300, 10, 1400, 90}});
    windows.add({.handle = 2, .rect = {10, 10, 200, 100}});
    windows.add({.handle = 3, .rect = {5000, 5000, 5100, 5100}});
    EXPECT_EQ(monitor_of_window(windows, WindowHandle{1}), (ScreenRect{1280, 0, 2560, 720}));
    EXPECT_EQ(monitor_of_window(windows, WindowHandle{2}), (ScreenRect{0, 0, 1280, 720}));
    // A window off every monitor has none; it is not given the nearest.
    EXPECT_EQ(monitor_of_window(windows, WindowHandle{3}), std::nullopt);
    EXPECT_EQ(window_text(WindowHandle{0x1A2B}), "0x1a2b");
}

TEST(WindowList, ListsProgramWindowsWithTitlesProgramsDisplaysFocusAndMinimised) {
    test::FakeTopLevelWindows windows;
    windows.set_monitors({{0, 0, 1280, 720}, {1280, 0, 2560, 720}, {2560, 0, 3840, 1080}});
    // An owned dialog gets no entry of its own. As it is the foreground window below, its owner
    // 0x10 is shown as focused instead.
    windows.add({.handle = 0x18, .title = "Save?", .owner = 0x10, .rect = {10, 10, 50, 50}});
    windows.add({.handle = 0x10, .title = "Notes", .process_id = 10, .rect = {10, 10, 400, 300}});
    // For a window of this class the title also serves as the program name.
    windows.add({.handle = 0x11, .title = "Store app", .class_name = "ApplicationFrameWindow", .rect = {1300, 0, 1400, 100}});
    windows.add({.handle = 0x12, .title = "Untitled", .process_id = 12, .rect = {1300, 0, 1400, 100}});
    // No image is set for process 13, so the program name stays empty, but the window is listed
    // all the same.
    windows.add({.handle = 0x13, .title = "Locked away", .process_id = 13});
    // Left out for its empty title, as 0x15 is for being a tool window.
    windows.add({.handle = 0x14, .title = "", .process_id = 10});
    windows.add({.handle = 0x15, .title = "Palette", .style = {.tool_window = true}});
    // Lies on the third monitor, which kDisplays does not have, so the entry has no display.
    windows.add({.handle = 0x16, .title = "On the unlisted monitor", .process_id = 10, .rect = {2600, 0, 2700, 100}});
    windows.add({.handle = 0x17, .title = "Small", .minimized = true, .process_id = 17, .rect = {-32000, -32000, -31000, -31000},
                 .restored = ScreenRect{1300, 100, 1500, 300}});
    windows.add({.handle = 0x19, .title = "Nowhere", .process_id = 17, .rect = {9000, 9000, 9100, 9100}});
    windows.set_image(10, "/opt/notes/notes.bin");
    // The length of 14 keeps the two null characters in the string; without it the string would
    // end at the first. They must not show up in the program name.
    windows.set_description("/opt/notes/notes.bin", std::string("Notes Editor\0\0", 14));
    windows.set_image(12, "C:\\Program Files\\Tool\\tool.v2.exe");
    // A description of nothing but white space counts as none, so the name falls back to the
    // file's stem, "tool.v2".
    windows.set_description("C:\\Program Files\\Tool\\tool.v2.exe", " \t ");
    windows.set_image(17, "/usr/bin/small");
    windows.set_foreground_window(0x18);

    const auto entries = collect_window_infos(windows, kDisplays);
    const std::vector<WindowEntry> expected{
        {"Notes", "Notes Editor", 1, WindowHandle{0x10}, true, false},
        {"Store app", "Store app", 2, WindowHandle{0x11}, false, false},
        {"Untitled", "tool.v2", 2, WindowHandle{0x12}, false, false},
        {"Locked away", "", 1, WindowHandle{0x13}, false, false},
        {"On the unlisted monitor", "Notes Editor", std::nullopt, WindowHandle{0x16}, false, false},
        {"Small", "small", 2, WindowHandle{0x17}, false, true},
        {"Nowhere", "small", std::nullopt, WindowHandle{0x19}, false, false},
    };
    EXPECT_EQ(entries, expected);
}

TEST(WindowList, AFocusedProgramWindowIsItselfTheFocusedOne) {
    test::FakeTopLevelWindows windows;
    windows.add({.handle = 1, .title = "One"});
    windows.add({.handle = 2, .title = "Two"});
    // Here the foreground window is listed itself, so no owner has to stand in, and being second
    // in the list makes no difference.
    windows.set_foreground_window(2);
    const auto entries = collect_window_infos(windows, kDisplays);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].focused);
    EXPECT_TRUE(entries[1].focused);
}

TEST(WindowList, NextEntryWalksTheRemainingWindowsInOrder) {
    test::FakeTopLevelWindows windows;
    windows.add({.handle = 1, .title = "One"});
    windows.add({.handle = 2, .title = ""});
    windows.add({.handle = 3, .title = "Three"});
    // The listing is the cursor of the walk: each call reads from next on and moves it past the
    // window it returns.
    WindowListing listing{.windows = windows.list(), .next = 0, .displays = {}, .focused = std::nullopt};
    EXPECT_EQ(next_window_info(windows, listing)->window, WindowHandle{1});
    // Window 2 has no title and is skipped within the same call, so nullopt can only mean the end.
    EXPECT_EQ(next_window_info(windows, listing)->window, WindowHandle{3});
    EXPECT_EQ(next_window_info(windows, listing), std::nullopt);
    // At the end next equals the number of windows, the skipped one included.
    EXPECT_EQ(listing.next, 3u);
}

TEST(WindowList, AListedWindowExistsCountsAsAProgramAndHasATitle) {
    test::FakeTopLevelWindows windows;
    windows.add({.handle = 1, .title = "One"});
    windows.add({.handle = 2, .title = ""});
    windows.add({.handle = 3, .title = "Tool", .style = {.tool_window = true}});
    EXPECT_TRUE(is_listed_window(windows, WindowHandle{1}));
    EXPECT_FALSE(is_listed_window(windows, WindowHandle{2}));
    EXPECT_FALSE(is_listed_window(windows, WindowHandle{3}));
    // No window has this handle; the answer is a plain no.
    EXPECT_FALSE(is_listed_window(windows, WindowHandle{4}));
}

TEST(WindowList, TheProgramFileStem) {
    // Both kinds of slash separate, even mixed in one path. Only the last extension goes, so
    // "archive.tar.gz" keeps ".tar", and a dot that starts the name does not begin an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Windows\\notepad.exe", "notepad"}, {"/usr/bin/x_test_window", "x_test_window"},
        {"/opt/a.b/archive.tar.gz", "archive.tar"}, {"/home/me/.hidden", ".hidden"},
        {"plain.exe", "plain"}, {"C:/mixed\\dir/app.EXE", "app"},
    };
    for (const auto& [path, stem] : cases) EXPECT_EQ(program_file_stem(path), stem) << path;
}

}  // namespace
}  // namespace corvane::host
