// The session's chrome on a real client session with a headless Dear ImGui: the session menu's
// rows clicked by their ids and what each sends or changes, the picture quality window, the
// windows list steered by keys, the display switcher held with Ctrl+Alt, and the displays
// panel's layout.
#include <gtest/gtest.h>

#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "client_window/session_fixture.hpp"
#include "window/displays_panel.hpp"
#include "window/host_list_panel.hpp"
#include "window/quality_window.hpp"
#include "window/session_toggles.hpp"
#include "window/title_bar.hpp"
#include "window/window_helpers.hpp"
#include "window/window_look.hpp"
#include "window/windows_list.hpp"

namespace corvane::client::testing {
namespace {

using namespace std::chrono_literals;
using platform::KeyName;
using platform::Modifiers;
using protocol::KeyEvent;

// The features a host offers unless a test names fewer, so that the menu rows depending on them
// can be used.
const std::vector<std::string> kEveryFeature{"hostKeys", "mouse",   "dataSaver",  "region", "virtualDisplay",
                                             "hdr",      "quality", "frameRate", "windowList", "displays"};

// Three equal displays in a row with the leftmost current, so that two steps to the right end on
// display 3.
protocol::DisplayList three_displays() {
    return protocol::DisplayList{
        .displays = {{.id = 1, .name = "Left", .x = 0, .y = 0, .width = 640, .height = 480},
                     {.id = 2, .name = "Middle", .x = 640, .y = 0, .width = 640, .height = 480},
                     {.id = 3, .name = "Right", .x = 1280, .y = 0, .width = 640, .height = 480}},
        .current = 1,
    };
}

// Drives the session's chrome as a user would, by clicks and keys, and reads the outcome from the
// overlays, the window commands and the messages the host got. `live_session()` has to come before
// any click, unless a test sends its own welcome.
class SessionChrome : public SessionTest {
protected:
    // Finds the item by its Dear ImGui id, so a test does not depend on where the item is drawn.
    // `pushed` holds the ids pushed around the item, which tell apart items with the same label. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    void click_in(std::string_view window, std::string_view label, std::vector<int> pushed = {}) {
        const unsigned id = test::HeadlessGui::item_id(window, pushed, label);
        ASSERT_NE(id, 0u) << window << " is not drawn";
        gui_->click(id);
        frame();
    }
    // Opens the menu by its button and clicks one of its rows.
    void choose_in_menu(std::string_view row) {
        // The button is clicked only when the menu is closed, so a test may call this with the
        // menu already open.
        if (!session()->overlays.menu_open) click_in(kCentralPanel, kSessionMenuButton);
        ASSERT_TRUE(session()->overlays.menu_open);
        click_in(kSessionMenuWindow, row);
        frame();
    }
    void live_session(std::vector<std::string> features = kEveryFeature, std::optional<std::string> platform = "windows") {
        start_session();
        welcome(std::move(features), std::move(platform));
        frame();
        // Drops the messages of the connecting phase, so that exact comparisons in the tests see
        // only what the clicks caused.
        host_receives();
    }
};

// Each row of the menu does what it names: a message to the host, a switch, or a window command.
TEST_F(SessionChrome, EachMenuRowSendsItsMessage) {
    live_session();
    struct Case {
        const char* row;
        std::function<void(const HostReceived&)> check;
    };
    // All rows run on one session, so their order matters. Magnify has to come before Whole
    // Display, which would otherwise have nothing to undo, and Disconnect has to be last because
    // it ends the session. The switches are checked against their starting state: capture for
    // games starts on, so its row turns it off.
    const Case cases[] = {
        {"Data Saver",
         [&](const HostReceived& got) {
             EXPECT_EQ(got.all<protocol::DataSaver>(), std::vector<protocol::DataSaver>{{true}});
             EXPECT_EQ(title_bar_label(*session(), std::chrono::steady_clock::now()),
                       "The data saver is on: a smaller picture, fewer frames, less sound.");
         }},
        {"Statistics", [&](const HostReceived&) { EXPECT_TRUE(session()->overlays.stats_shown); }},
        {"Magnify", [&](const HostReceived&) { EXPECT_GT(session()->view.zoom, 1.0); }},
        {"Whole Display", [&](const HostReceived&) { EXPECT_EQ(session()->view.zoom, 1.0); }},
        {"Capture Mouse",
         [&](const HostReceived&) {
             EXPECT_TRUE(session()->input.mouse_captured);
             EXPECT_TRUE(host_.has_command("cursor_grab on"));
         }},
        {"Capture Mouse for Games", [&](const HostReceived&) { EXPECT_FALSE(session()->choices.capture_for_games); }},
        {"System Shortcuts to the Host", [&](const HostReceived&) { EXPECT_TRUE(session()->keys.system_keys); }},
        {"Full Screen", [&](const HostReceived&) { EXPECT_TRUE(host_.has_command("full_screen on")); }},
        {"Display Sized to This Window",
         [&](const HostReceived& got) {
             const protocol::VirtualDisplayState on{.enabled = true, .reason = std::nullopt};
             EXPECT_EQ(got.all<protocol::VirtualDisplayState>(), std::vector<protocol::VirtualDisplayState>{on});
         }},
        {"HDR", [&](const HostReceived& got) { EXPECT_EQ(got.all<protocol::Hdr>(), std::vector<protocol::Hdr>{{true}}); }},
        {"Windows…", [&](const HostReceived& got) { EXPECT_EQ(got.all<protocol::ListWindows>().size(), 1u); }},
        {"Windows Key",
         [&](const HostReceived& got) {
             EXPECT_EQ(got.all<KeyEvent>(), (std::vector<KeyEvent>{{227, true, 8}, {227, false, 0}}));
         }},
        {"Send Ctrl+Alt+Del",
         [&](const HostReceived& got) {
             // The modifier state builds up and comes down again: Ctrl gives 2, Alt adds 4 to make
             // 6, Delete goes down and up under 6, then releasing Alt leaves 2 and releasing Ctrl
             // leaves 0. Keys are released in the reverse order of their presses.
             const std::vector<KeyEvent> six{{0xE0, true, 2}, {0xE2, true, 6}, {0x4C, true, 6},
                                             {0x4C, false, 6}, {0xE2, false, 2}, {0xE0, false, 0}};
             EXPECT_EQ(got.all<KeyEvent>(), six);
         }},
        {"Refresh Picture", [&](const HostReceived& got) { EXPECT_EQ(got.all<protocol::Keyframe>().size(), 1u); }},
        {"Picture Quality…", [&](const HostReceived&) { EXPECT_TRUE(session()->overlays.quality_open); }},
        {"Disconnect", [&](const HostReceived& got) { EXPECT_EQ(got.all<protocol::Bye>().size(), 1u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        // The rows for the windows list and the picture quality leave a panel open, so both are
        // closed here and each row starts from the same state.
        session()->overlays.windows_open = false;
        session()->overlays.quality_open = false;
        choose_in_menu(c.row);
        EXPECT_FALSE(session()->overlays.menu_open) << "a chosen row closes the menu";
        c.check(host_receives());
    }
}

// A host named in the scripts of the world: the bar shows its name in glyphs, the right-to-left
// words turned round (together, as one run) and the Arabic joined.
TEST_F(SessionChrome, TheBarShowsTheHostsNameInEveryScript) {
    start_session();
    // Built by hand because this test needs its own host name. The local variable hides the
    // fixture's `welcome()` for the rest of the test.
    protocol::HostWelcome welcome;
    welcome.host_name = "Łódź Офис Ελλάδα 東京 שלום مرحبا";
    welcome.platform = "windows";
    welcome.input_mode = "inject";
    welcome.features = kEveryFeature;
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome == welcome; }));
    frame();
    std::vector<test::DrawnGlyph> bar;
    for (const auto& glyph : gui_->drawn_glyphs()) {
        // Only glyphs that end within the top 44 points count as the bar's; the rest of the
        // window's text is left out.
        if (glyph.bottom <= 44.0f) bar.push_back(glyph);
    }
    // The glyph text has no spaces. The Arabic word comes before the Hebrew one, although the name
    // has them the other way round, because the right-to-left run is turned as a whole. The Arabic
    // letters appear in their joined forms: the first letter, drawn last of its word, is U+FEE3,
    // the initial form.
    EXPECT_EQ(test::glyph_text(bar), "ŁódźОфисΕλλάδα東京\uFE8E\uFE92\uFEA3\uFEAE\uFEE3\u05DD\u05D5\u05DC\u05E9");
    // Drawn left to right as given.
    for (std::size_t i = 1; i < bar.size(); ++i) EXPECT_GT(bar[i].left, bar[i - 1].left) << i;
}

// A notice longer than the window is wide takes more lines inside it.
TEST_F(SessionChrome, ALongNoticeWrapsInsideThePicture) {
    live_session();
    const std::string notice =
        "The host's sound cannot play: no default playback device: the sound server refused the connection: "
        "access denied by the server's rules for this user and this program, which it reads at its start.";
    show_notice(*session(), notice);
    frame();
    const auto glyphs = gui_->drawn_glyphs();
    // Finding the notice's last words shows that it was not cut off; they are written without
    // spaces because the glyph text has none. The loop below then checks that wrapping kept every
    // glyph between the window's left and right edges.
    EXPECT_NE(test::glyph_text(glyphs).find("whichitreadsatitsstart."), std::string::npos) << test::glyph_text(glyphs);
    for (const auto& glyph : glyphs) {
        EXPECT_GE(glyph.left, 0.0f);
        EXPECT_LE(glyph.right, host_.window_state.inner_width);
    }
}

// The user's own Disconnect ends on the host list, which says so (not as the host's doing).
TEST_F(SessionChrome, DisconnectSaysTheUserEndedTheSession) {
    live_session();
    choose_in_menu("Disconnect");
    // The end of the session is not immediate, so frames run until the host list has taken its
    // place. From here on the test looks only at the list and the window commands.
    ASSERT_TRUE(frames_until([&] { return host_list() != nullptr; }));
    EXPECT_EQ(host_list()->notice, "The session ended (you disconnected).");
    EXPECT_TRUE(host_.has_command("title Corvane"));
}

// The key mapping rows of a Mac host act as one choice: the mapping in force changes nothing.
TEST_F(SessionChrome, AMacHostsKeyMappingRowsAreOneChoice) {
    live_session({"hostKeys"}, "macos");
    const KeyMapping before = session()->choices.key_mapping;
    // The next step relies on this mapping being the one in force, because it chooses that
    // mapping's own row and expects nothing to happen.
    ASSERT_EQ(before, KeyMapping::Position);
    choose_in_menu("Alt is ⌘ (in their order)");
    EXPECT_FALSE(session()->notice) << "the mapping in force: no notice";
    EXPECT_FALSE(session()->pending.key_mapping);

    choose_in_menu("Ctrl is ⌘ (shortcuts)");
    EXPECT_EQ(session()->choices.key_mapping, KeyMapping::Shortcuts);
    // The mapping is held in two places, the session's choices and the key input that translates
    // presses. Both have to change together, or the menu would show one mapping while the keys
    // followed the other.
    EXPECT_EQ(session()->input.keys.key_mapping, KeyMapping::Shortcuts);
    ASSERT_TRUE(session()->notice);
    EXPECT_EQ(session()->notice->text, "Keys by shortcut: Ctrl is ⌘, so Ctrl+C copies on the Mac.");

    // A Mac's system key is Spotlight (Command+Space), and it has no Ctrl+Alt+Del row.
    choose_in_menu("Spotlight");
    // Space goes down and up while the system key is held, so it carries 8 both times. The host's
    // messages were not taken since the session began, so the exact list also shows that choosing
    // a mapping sends no key events.
    EXPECT_EQ(host_receives().all<KeyEvent>(),
              (std::vector<KeyEvent>{{227, true, 8}, {44, true, 8}, {44, false, 8}, {227, false, 0}}));
}

TEST_F(SessionChrome, ANoticeHoldsTheLabelFor2Point6Seconds) {
    live_session();
    session()->displays = three_displays();
    EXPECT_EQ(title_bar_label(*session(), std::chrono::steady_clock::now()), "Den PC · Left");
    show_notice(*session(), std::string_view("Hello."));
    // Times are reckoned from the notice's own stamp and handed to the label, so the test needs no
    // sleep. The limit itself is excluded: the notice shows at 2500 ms and is gone at exactly 2600
    // ms.
    const auto stamp = session()->notice->set_at;
    EXPECT_EQ(title_bar_label(*session(), stamp + 2500ms), "Hello.");
    EXPECT_EQ(title_bar_label(*session(), stamp + 2600ms), "Den PC · Left");
    session()->displays->displays.resize(1);
    EXPECT_EQ(title_bar_label(*session(), stamp + 2600ms), "Den PC") << "one display: the name alone";
}

TEST_F(SessionChrome, TheBarsWindowButtonsMoveTheWindow) {
    live_session();
    click_in(kCentralPanel, "session-maximise");
    EXPECT_TRUE(host_.has_command("maximised on"));
    click_in(kCentralPanel, "session-minimise");
    EXPECT_TRUE(host_.has_command("minimise"));
}

TEST(SessionQuality, TheNearestStepTakesTheLowerOnATie) {
    struct Case {
        std::uint64_t bitrate;
        std::size_t step;
    };
    // 11,000,000 lies midway between steps 9 and 10 and takes the lower, while one bit per second
    // more goes to step 10. 750,000 is the same kind of tie between steps 0 and 1. Values outside
    // the steps go to the nearest end, so 0 gives step 0 and the largest 64-bit number gives step
    // 19.
    const Case cases[] = {{0, 0},           {750'000, 0},      {760'000, 1},          {10'000'000, 9},
                          {11'000'000, 9},  {11'000'001, 10},  {100'000'000, 19},     {UINT64_MAX, 19}};
    for (const Case& c : cases) EXPECT_EQ(nearest_bitrate_step(c.bitrate), c.step) << c.bitrate;
    EXPECT_EQ(bitrate_text(500'000), "0.5 Mbit/s");
    EXPECT_EQ(bitrate_text(1'500'000), "1.5 Mbit/s");
    // A whole number of megabits is written without a decimal, so 2,000,000 gives "2" and not
    // "2.0".
    EXPECT_EQ(bitrate_text(2'000'000), "2 Mbit/s");
    EXPECT_EQ(bitrate_text(100'000'000), "100 Mbit/s");
}

// A chosen bitrate waits 250 ms for the next change, then goes to the host once; a frame rate
// goes at once.
TEST_F(SessionChrome, TheQualityWindowSendsOneQualityAfterItSettles) {
    live_session();
    choose_in_menu("Picture Quality…");
    ASSERT_TRUE(session()->overlays.quality_open);
    click_in(kQualityWindow, "Chosen");
    EXPECT_EQ(session()->choices.bitrate, std::optional<std::uint64_t>(8'000'000)) << "the stream's own, step 8";
    ASSERT_TRUE(session()->quality_changed_at);
    const auto changed = *session()->quality_changed_at;
    // The time is passed in, 1 ms short of the 250 ms wait, so this checks the limit without
    // sleeping. The stamp stays set while a change is unsent.
    apply_quality(*session(), false, changed + 249ms);
    EXPECT_TRUE(session()->quality_changed_at) << "not yet sent";

    click_in(kQualityWindow, "30");
    const auto rates = host_receives();
    EXPECT_EQ(rates.all<protocol::FrameRate>(), std::vector<protocol::FrameRate>{{30}});

    // The frames of this fixture follow the real clock, so the wait has to pass for real. The
    // second frame after it shows that the change is not sent again: the host must have got
    // exactly one message.
    std::this_thread::sleep_for(260ms);
    frame();
    frame();
    const auto sent = host_receives().all<protocol::StreamQuality>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bitrate, std::optional<std::int64_t>(8'000'000));
    EXPECT_EQ(sent[0].scale, std::nullopt) << "all of the window's pixels";

    click_in(kQualityWindow, "Done");
    EXPECT_FALSE(session()->overlays.quality_open);
}

// A window's title and program are the host's text: shown whole, whatever the toolkit would make
// of them in an id.
TEST_F(SessionChrome, TheWindowsListShowsTheHostsTextWhole) {
    live_session();
    choose_in_menu("Windows…");
    // In a Dear ImGui label, "##" hides what follows it and "###" makes the id start there. A
    // title or program name used directly as a label would lose its end, so both marks have to
    // turn up among the drawn glyphs.
    host_sends(protocol::WindowList{.windows = {{.id = 21, .title = "Middle##green terminal", .app = "xterm###2",
                                                 .focused = true}}});
    ASSERT_TRUE(frames_until([&] { return session()->windows.has_value(); }));
    frame();
    const std::string drawn = test::glyph_text(gui_->drawn_glyphs());
    EXPECT_NE(drawn.find("Middle##greenterminal"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("xterm###2·hasthekeyboard"), std::string::npos) << drawn;
}

// Each row's text keeps the window's padding from the row's edge, as the title keeps it from the
// window's; a window whose program has no name shows its flags with no separator before them.
TEST_F(SessionChrome, TheWindowsListsRowsKeepThePaddingAndNoLoneSeparator) {
    live_session();
    choose_in_menu("Windows…");
    // The three rows cover the ways the second line is put together: a flag alone, two flags with
    // a separator only between them, and a program name followed by a flag. Minimized comes before
    // the keyboard flag.
    host_sends(protocol::WindowList{.windows = {{.id = 31, .title = "Editor", .app = "", .focused = true},
                                                {.id = 32, .title = "Mail", .app = "", .focused = true, .minimized = true},
                                                {.id = 33, .title = "Notes", .app = "notes", .minimized = true}}});
    ASSERT_TRUE(frames_until([&] { return session()->windows.has_value(); }));
    frame();
    const auto glyphs = gui_->drawn_glyphs();
    const std::string drawn = test::glyph_text(glyphs);
    EXPECT_NE(drawn.find("Editorhasthekeyboard"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Mailminimized·hasthekeyboard"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("Notesnotes·minimized"), std::string::npos) << drawn;
    const auto left_of = [&](std::string_view text) {
        // `find` gives an offset in bytes, but `glyphs` has one entry per character, and the "·"
        // takes two bytes in UTF-8. Counting the characters before the match gives the right
        // index. The text must be among the drawn glyphs, and its first occurrence is the one
        // measured.
        return glyphs[character_count(drawn.substr(0, drawn.find(text)))].left;
    };
    // The title keeps the padding from the window's edge; each row's text keeps it from the
    // row's edge, which keeps it from the window's (glyphs stand up to a point off their place).
    const ImGuiWindow* list = ImGui::FindWindowByName(kWindowsListWindow);
    ASSERT_TRUE(list);
    EXPECT_GE(left_of("Windows"), list->Pos.x + kPopupPadding - 1.0f);
    EXPECT_GE(left_of("Editor"), list->Pos.x + 2 * kPopupPadding - 1.0f);
}

TEST_F(SessionChrome, TheWindowsListIsSteeredByKeysAndEndsInSelectWindow) {
    live_session();
    choose_in_menu("Windows…");
    ASSERT_TRUE(session()->overlays.windows_open);
    EXPECT_EQ(host_receives().all<protocol::ListWindows>().size(), 1u);
    host_sends(protocol::WindowList{.windows = {
                                        {.id = 11, .title = "Mail", .app = "mail"},
                                        {.id = 12, .title = "", .app = "terminal", .focused = true},
                                        {.id = 13, .title = "Notes", .app = "notes", .minimized = true},
                                    }});
    ASSERT_TRUE(frames_until([&] { return session()->windows.has_value(); }));
    struct Step {
        KeyName key;
        std::uint64_t selected;
    };
    // From the focused window: down, past the end, home, end, up.
    const Step steps[] = {{KeyName::ArrowDown, 13}, {KeyName::ArrowDown, 13}, {KeyName::Home, 11},
                          {KeyName::End, 13},       {KeyName::ArrowUp, 12}};
    for (const Step& step : steps) {
        type(step.key);
        frame();
        EXPECT_EQ(session()->overlays.windows_selected, std::optional<std::uint64_t>(step.selected));
    }
    // Both keys arrive in the same frame, so this checks which one counts and not the order they
    // were typed in.
    type(KeyName::Home);
    type(KeyName::End);
    frame();
    EXPECT_EQ(session()->overlays.windows_selected, std::optional<std::uint64_t>(11)) << "Home wins over End";
    EXPECT_TRUE(host_receives().all<protocol::SelectWindow>().empty());
    // The arrow and Enter share one frame too, and the arrow is applied first: the selection moves
    // from 11 to 12 and Enter chooses 12. Were Enter handled first, the host would be asked for
    // 11.
    type(KeyName::ArrowDown);
    type(KeyName::Enter);
    frame();
    EXPECT_EQ(host_receives().all<protocol::SelectWindow>(), std::vector<protocol::SelectWindow>{{12}});
    EXPECT_FALSE(session()->overlays.windows_open) << "a choice closes the list";
}

TEST(DisplaysPanel, TheDisplaysAreLaidOutToScale) {
    using protocol::DisplayInfo;
    struct Case {
        const char* name;
        std::vector<DisplayInfo> displays;
        float width;
        float height;
        std::vector<DisplayRect> rects;
    };
    // The scale of the first case: both displays together are 3840x1080, and the width is the
    // tighter fit in 400x200. The picture is then 112.5 high, and (200 - 112.5) / 2 = 43.75
    // centres it.
    const float s = 400.0f / 3840.0f;
    // The gap of 10 is split, so each display is inset by 5 on every side. In the fourth case the
    // scale is 0.1: the 3800x100 display becomes 380x10 and is inset by 10 / 4 = 2.5, the 40x20
    // one becomes 4x2 and is inset by 0.5. A display without an area does not count towards the
    // bounds either, so the 800x400 one fills the whole space.
    const Case cases[] = {
        {"two side by side",
         {{.id = 1, .x = 0, .y = 0, .width = 1920, .height = 1080}, {.id = 2, .x = 1920, .y = 0, .width = 1920, .height = 1080}},
         400, 200,
         {{1, 5, 43.75f + 5, 1920 * s - 10, 1080 * s - 10}, {2, 200 + 5, 43.75f + 5, 1920 * s - 10, 1080 * s - 10}}},
        {"one display bound by its height",
         {{.id = 7, .x = -100, .y = 50, .width = 1000, .height = 1000}},
         400, 200,
         {{7, 100 + 5, 5, 190, 190}}},
        {"a display without an area is left out",
         {{.id = 1, .x = 0, .y = 0, .width = 0, .height = 1080}, {.id = 2, .x = 0, .y = 0, .width = 800, .height = 400}},
         400, 200,
         {{2, 5, 5, 390, 190}}},
        {"a small display is inset by a quarter of its smaller side",
         {{.id = 1, .x = 0, .y = 0, .width = 3800, .height = 100}, {.id = 2, .x = 3800, .y = 0, .width = 40, .height = 20}},
         384, 200,
         {{1, 2.5f, 95 + 2.5f, 380 - 5, 10 - 5}, {2, 380 + 0.5f, 95 + 0.5f, 4 - 1, 2 - 1}}},
        {"no area", {{.id = 1, .x = 0, .y = 0, .width = 100, .height = 100}}, 0, 200, {}},
    };
    for (const Case& c : cases) {
        const auto rects = layout_display_rects(c.displays, c.width, c.height, 10.0f);
        // Stops the test on a different count, because the loop below uses one index for both
        // lists.
        ASSERT_EQ(rects.size(), c.rects.size()) << c.name;
        for (std::size_t i = 0; i < rects.size(); ++i) {
            EXPECT_EQ(rects[i].id, c.rects[i].id) << c.name;
            EXPECT_NEAR(rects[i].x, c.rects[i].x, 0.01) << c.name;
            EXPECT_NEAR(rects[i].y, c.rects[i].y, 0.01) << c.name;
            EXPECT_NEAR(rects[i].width, c.rects[i].width, 0.01) << c.name;
            EXPECT_NEAR(rects[i].height, c.rects[i].height, 0.01) << c.name;
        }
    }
}

// Ctrl+Alt, Right, Right, let go: the panel points at the second next display and one
// selectDisplay goes; a hold cancelled by another key switches nothing.
TEST_F(SessionChrome, HoldingCtrlAltStepsAndSwitchesOnLettingGo) {
    live_session();
    host_sends(three_displays());
    ASSERT_TRUE(frames_until([&] { return session()->displays.has_value(); }));
    host_receives();
    const Modifiers ctrl_alt{.ctrl = true, .alt = true};
    // The held modifiers are a state that lasts from frame to frame, apart from the modifiers
    // given with each typed key. The hold ends only when this state is cleared.
    input_.modifiers = ctrl_alt;
    frame();
    EXPECT_TRUE(session()->overlays.displays_open);
    EXPECT_TRUE(session()->overlays.switcher_armed);
    type(KeyName::ArrowRight, ctrl_alt);
    frame();
    type(KeyName::ArrowRight, ctrl_alt);
    frame();
    EXPECT_EQ(session()->switcher.target, std::optional<std::uint32_t>(3));
    EXPECT_TRUE(host_receives().all<protocol::SelectDisplay>().empty()) << "nothing before letting go";
    input_.modifiers = {};
    frame();
    EXPECT_EQ(host_receives().all<protocol::SelectDisplay>(), std::vector<protocol::SelectDisplay>{{3}});
    // The host has not answered, yet the current display has already changed: the client takes
    // over its own choice when it sends the message.
    EXPECT_EQ(session()->displays->current, 3u);
    EXPECT_FALSE(session()->overlays.displays_open);

    // Ctrl+Alt, then T: cancelled; letting go switches nothing.
    input_.modifiers = ctrl_alt;
    frame();
    type(KeyName::ArrowRight, ctrl_alt);
    frame();
    type(KeyName::T, ctrl_alt);
    frame();
    // The panel closes on the T itself, while Ctrl+Alt is still held, and letting go afterwards
    // must not bring the earlier step back to life.
    EXPECT_FALSE(session()->overlays.displays_open);
    input_.modifiers = {};
    frame();
    EXPECT_TRUE(host_receives().all<protocol::SelectDisplay>().empty());

    // AltGr with Ctrl never opens the switcher.
    input_.modifiers = Modifiers{.ctrl = true, .alt = true, .right_alt = true};
    frame();
    // Windows reports AltGr as Ctrl together with the right Alt, and many layouts need it to type
    // characters, so the right Alt has to rule the switcher out.
    EXPECT_FALSE(session()->overlays.switcher_armed);
    input_.modifiers = {};
    frame();
}

// Clicking a display in the panel switches to it and closes the panel; previews are asked for
// while the panel shows, at most 320 wide.
TEST_F(SessionChrome, AClickOnADisplaySwitchesToIt) {
    live_session();
    host_sends(three_displays());
    ASSERT_TRUE(frames_until([&] { return session()->displays.has_value(); }));
    host_receives();
    click_in(kCentralPanel, "session-displays");
    // The panel opens over several frames, with openness going from 0 to 1. Waiting for exactly 1
    // means the displays have reached their final places before one is clicked.
    ASSERT_TRUE(frames_until([&] { return session()->overlays.displays_openness == 1.0f; }));
    const protocol::DisplayPreviewRequest previews_on{.enabled = true, .max_width = 320, .interval_ms = std::nullopt};
    // Many frames have passed since the click, but the list holds one request: previews are asked
    // for when the panel opens, not on each frame.
    EXPECT_EQ(host_receives().all<protocol::DisplayPreviewRequest>(), std::vector<protocol::DisplayPreviewRequest>{previews_on});
    // Every display in the panel has the same label, so the pushed 2, the display's id, picks out
    // the middle one.
    click_in(kCentralPanel, kDisplayItem, {2});
    EXPECT_FALSE(session()->overlays.displays_open);
    // The messages are taken only once the panel has fully closed, so that they include the
    // request that turns the previews off.
    ASSERT_TRUE(frames_until([&] { return session()->overlays.displays_openness == 0.0f; }));
    const auto got = host_receives();
    EXPECT_EQ(got.all<protocol::SelectDisplay>(), std::vector<protocol::SelectDisplay>{{2}});
    const protocol::DisplayPreviewRequest previews_off{.enabled = false, .max_width = 320, .interval_ms = std::nullopt};
    EXPECT_EQ(got.all<protocol::DisplayPreviewRequest>(), std::vector<protocol::DisplayPreviewRequest>{previews_off});
}

}  // namespace
}  // namespace corvane::client::testing
