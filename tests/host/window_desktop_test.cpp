/*
 * Opens windows of a test program and calls the session's window functions on them directly,
 * without a client. A recording session keeps the messages and display switches, a log capture
 * keeps the lines, and the platform's window interface is used to arrange the desktop and to read
 * its state back. The fixture first prepares the desktop, then the window access, then the session
 * that uses it, and last the displays the session knows. Messages are taken out of the record when
 * read, so each check sees those sent since the one before, while the switches add up over a test.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <turbojpeg.h>

#include "corvane/base/runtime.hpp"
#include "desktop/jpeg.hpp"
#include "desktop/window_pictures.hpp"
#include "linux/top_level_windows_linux.hpp"
#include "support/log_capture.hpp"
#include "recording_window_session.hpp"
#include "session/display_previews.hpp"
#include "session/window_requests.hpp"
#include "support/window_desktop.hpp"

// The window list, selection, actions and previews on a real desktop: Xvfb with openbox and
// programs of ours that close, ask first or hang.
namespace corvane::host {
namespace {

using platform::WindowHandle;
using testing::RecordingWindowSession;

// Reads the header first to learn the size, then decodes into a buffer of three bytes a pixel. The
// pitch of 0 means rows without padding, so pixel (x, y) starts at (y * width + x) * 3. An empty
// result means that either step failed; width and height may already be filled in by then.
std::vector<std::uint8_t> decode_rgb(const std::vector<std::uint8_t>& jpeg, int& width, int& height) {
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colourspace = 0;
    std::vector<std::uint8_t> rgb;
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) == 0) {
        rgb.resize(std::size_t(width) * height * 3);
        if (tjDecompress2(handle, jpeg.data(), jpeg.size(), rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) rgb.clear();
    }
    tjDestroy(handle);
    return rgb;
}

// The pointer leads into the list's own storage, so the list must outlive it and stay unchanged.
// Null means the id is not listed.
const protocol::WindowInfo* find(const protocol::WindowList& list, std::uint64_t id) {
    for (const auto& info : list.windows)
        if (info.id == id) return &info;
    return nullptr;
}

class WindowDesktop : public test::WindowDesktopFixture {
protected:
    void SetUp() override {
        WindowDesktopFixture::SetUp();
        // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be
        // asked for here before the desktop is touched.
        if (IsSkipped() || HasFatalFailure()) return;
        carve_three();
        // Bounds a loaded machine keeps within (the waits end as soon as they can); a hung program
        // is told after the whole ping wait.
        windows_ = platform::x11_top_level_windows(
            {}, {.ping_wait = std::chrono::seconds(3), .manager_wait = std::chrono::seconds(10)});
        // services() copies windows_, so this has to come after windows_ is set.
        session_ = std::make_shared<RecordingWindowSession>(services());
        auto monitors = platform::list_monitors();
        ASSERT_TRUE(monitors) << monitors.error().chain_text();
        monitors_ = *monitors;
        // The session starts out on display 1, which decides below whether selecting a window
        // switches the display.
        session_->set_displays({monitors_, 1});
    }

    WindowServices services() {
        WindowServices services;
        services.windows = windows_;
        // Does nothing, so these tests leave the step of following the desktop out.
        services.follow_desktop = [] {};
        return services;
    }

    // Searches from the newest line back and skips other levels and targets. The prefix is 23
    // characters long, which is what substr cuts off; without a match the result is empty.
    std::string last_session_line() const {
        const auto lines = log_.targeted_lines();
        for (auto it = lines.rbegin(); it != lines.rend(); ++it)
            if (it->rfind("INFO corvane::session: ", 0) == 0) return it->substr(23);
        return {};
    }

    // Declared first and so destroyed last: it still captures while the session and the window
    // access go away.
    test::LogCapture log_;
    std::shared_ptr<platform::TopLevelWindows> windows_;
    std::shared_ptr<RecordingWindowSession> session_;
    std::vector<platform::Monitor> monitors_;
};

TEST_F(WindowDesktop, TheListShowsTitleProgramDisplayFocusAndMinimised) {
    // The x positions choose the display: 100 lies on the first, 1400 on the second.
    auto alpha = open_window({.title = "Alpha", .x = 100, .y = 100});
    auto beta = open_window({.title = "Beta — ünïcode", .x = 1400, .y = 100});
    auto palette = open_window({.title = "Palette", .x = 2600, .y = 100, .tool = true});
    ASSERT_TRUE(windows_->minimize(WindowHandle{alpha->handle()}));
    // Comes after the minimising, which may itself move the focus, so that Beta surely has it when
    // the list is made.
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{beta->handle()}));

    send_window_list(*session_);
    const auto lists = session_->take_of<protocol::WindowList>();
    ASSERT_EQ(lists.size(), 1u);
    const auto& list = lists[0];
    const auto* a = find(list, alpha->handle());
    const auto* b = find(list, beta->handle());
    // Both pointers are dereferenced below, so a missing window has to stop the test here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*b, (protocol::WindowInfo{beta->handle(), "Beta — ünïcode", "x_test_window", 2u, true, false}));
    EXPECT_EQ(*a, (protocol::WindowInfo{alpha->handle(), "Alpha", "x_test_window", 1u, false, true}));
    EXPECT_EQ(find(list, palette->handle()), nullptr) << "a utility window is no program window";
    // Both pointers lead into the same vector, so the lower address is the earlier entry.
    EXPECT_LT(b - list.windows.data(), a - list.windows.data()) << "front first";
}

TEST_F(WindowDesktop, SelectingAWindowBringsItToTheFrontAndSwitchesTheDisplay) {
    auto alpha = open_window({.title = "Alpha", .x = 100, .y = 100});
    auto beta = open_window({.title = "Beta", .x = 1400, .y = 100});
    // Alpha is put in front first, so that selecting Beta has something to change.
    ASSERT_TRUE(windows_->set_foreground(WindowHandle{alpha->handle()}));
    const std::string reason = ", following the window in use";

    select_window(*session_, beta->handle());
    EXPECT_EQ(windows_->foreground(), WindowHandle{beta->handle()});
    EXPECT_EQ(session_->switches(), (std::vector<RecordingWindowSession::Switch>{{2, true, reason}}));
    EXPECT_EQ(last_session_line(), fmt::format("session: window 0x{:x} brought to the front", beta->handle()));

    Runtime runtime({.name = "window-test", .workers = 1});
    refresh_window_list_soon(runtime, session_);
    // The list is made on the runtime and not within the call, so the test waits for it instead of
    // taking it at once.
    const auto list = session_->wait_for<protocol::WindowList>();
    ASSERT_TRUE(list);
    ASSERT_FALSE(list->windows.empty());
    EXPECT_EQ(list->windows.front().id, beta->handle());
    EXPECT_TRUE(list->windows.front().focused);

    ASSERT_TRUE(windows_->minimize(WindowHandle{alpha->handle()}));
    // The session now streams display 2, so going back to Alpha on display 1 switches again,
    // besides restoring the window.
    select_window(*session_, alpha->handle());
    EXPECT_FALSE(windows_->minimized(WindowHandle{alpha->handle()})) << "a minimised window comes back";
    EXPECT_EQ(windows_->foreground(), WindowHandle{alpha->handle()});
    // Alpha's display is the streamed one by now, so the record must still hold just the two
    // earlier switches.
    select_window(*session_, alpha->handle());
    EXPECT_EQ(session_->switches(),
              (std::vector<RecordingWindowSession::Switch>{{2, true, reason}, {1, true, reason}}))
        << "a window on the streamed display switches nothing";
}

TEST_F(WindowDesktop, ClosingGivesEachOutcomeWithItsText) {
    auto closes = open_window({.title = "Closes", .x = 100});
    auto asks = open_window({.title = "Asks", .x = 500, .ask = true});
    auto hangs = open_window({.title = "Hangs", .x = 900, .hung = true});

    // The programs close or ask within the watch, however busy the machine is.
    auto patient = services();
    patient.times.close_watch.limit = std::chrono::seconds(20);
    RecordingWindowSession patient_session(patient);
    patient_session.set_displays({monitors_, 1});

    window_action_task(patient_session, closes->handle(), protocol::WindowActionKind::Close);
    // The program's own output shows that the request reached it and that it closed by itself.
    EXPECT_EQ(closes->read_line(), "closing");
    EXPECT_EQ(last_session_line(), fmt::format("session: window 0x{:x} was asked to close, and is gone", closes->handle()));
    const auto after = patient_session.take_of<protocol::WindowList>();
    // The action is followed by one new list, made after the watch ended, so the closed window is
    // already missing from it.
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(find(after[0], closes->handle()), nullptr);

    window_action_task(patient_session, asks->handle(), protocol::WindowActionKind::Close);
    const auto dialog_line = asks->read_line();
    // Guards the parsing below, which skips the 7 characters of "dialog " and reads the rest as
    // hexadecimal; strtoull accepts the 0x in front.
    ASSERT_EQ(dialog_line.rfind("dialog 0x", 0), 0u) << dialog_line;
    const WindowHandle dialog{std::strtoull(dialog_line.c_str() + 7, nullptr, 16)};
    EXPECT_EQ(last_session_line(),
              fmt::format("session: window 0x{:x} was asked to close, and is still there: its program asks something "
                          "first; brought to the front",
                          asks->handle()));
    // It is the dialog's handle that comes to the front, not that of the window asked to close.
    EXPECT_EQ(windows_->foreground(), dialog) << "the question is in front";

    // Goes through the fixture's session, whose watch keeps its ordinary limit: this window
    // neither closes nor asks, so a limit of 20 seconds would gain nothing.
    window_action_task(*session_, hangs->handle(), protocol::WindowActionKind::Close);
    EXPECT_EQ(last_session_line(),
              fmt::format("session: window 0x{:x} was asked to close, and is still there: its program does not answer",
                          hangs->handle()));
    // Closing only asks. A program that does not answer keeps its window.
    EXPECT_TRUE(windows_->exists(WindowHandle{hangs->handle()}));

    // The handle is stale since the first close, so this takes the path for a window that is not
    // listed.
    window_action_task(*session_, closes->handle(), protocol::WindowActionKind::Minimize);
    EXPECT_EQ(last_session_line(), fmt::format("session: window 0x{:x} is not in the list; nothing done", closes->handle()));
}

TEST_F(WindowDesktop, MinimisingShowsInTheNextList) {
    auto window = open_window({.title = "Small soon"});
    window_action_task(*session_, window->handle(), protocol::WindowActionKind::Minimize);
    EXPECT_EQ(last_session_line(), fmt::format("session: window 0x{:x}: minimize asked", window->handle()));
    const auto lists = session_->take_of<protocol::WindowList>();
    // Minimising sends a list of its own accord, without a request for one.
    ASSERT_EQ(lists.size(), 1u);
    const auto* info = find(lists[0], window->handle());
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->minimized);
}

TEST_F(WindowDesktop, WindowPicturesStayWithinTheJpegBudget) {
    auto noisy = open_window({.title = "Noise", .x = 100, .y = 100, .width = 320, .height = 320, .noise = true});
    auto plain = open_window({.title = "Plain", .x = 1400, .y = 100, .width = 400, .height = 100, .colour = 0x00AA00});
    const auto picture = window_picture(*windows_, WindowHandle{noisy->handle()}, 320);
    ASSERT_TRUE(picture);
    // Makes sure of the starting point: only a picture over the budget at the normal quality shows
    // that the preview was brought down to fit.
    ASSERT_GT(encode_jpeg(picture->rgb, picture->width, picture->height)->size(), kWindowJpegBudget)
        << "at quality 60 the picture would not fit";

    answer_window_preview(*session_, {noisy->handle(), std::nullopt});
    // The wanted size of 10 is raised to 64. The window of 400 by 100 then becomes 64 by 16, as
    // 100 * 64 / 400 = 16.
    answer_window_preview(*session_, {plain->handle(), 10});
    const auto previews = session_->take_of<protocol::WindowPreview>();
    ASSERT_EQ(previews.size(), 2u);
    ASSERT_TRUE(previews[0].jpeg);
    EXPECT_EQ(previews[0].width, 320);
    EXPECT_EQ(previews[0].height, 320);
    EXPECT_LE(previews[0].jpeg->size(), kWindowJpegBudget);
    int width = 0;
    int height = 0;
    EXPECT_FALSE(decode_rgb(*previews[0].jpeg, width, height).empty());
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 320);

    ASSERT_TRUE(previews[1].jpeg);
    EXPECT_EQ(previews[1].width, 64);
    EXPECT_EQ(previews[1].height, 16);
    const auto rgb = decode_rgb(*previews[1].jpeg, width, height);
    ASSERT_FALSE(rgb.empty());
    // The middle of the picture: row 8, column 32, and 1 for the green byte. JPEG is lossy, hence
    // the tolerance of 6.
    EXPECT_NEAR(rgb[(8 * 64 + 32) * 3 + 1], 0xAA, 6) << "the window's own green";
    // The session accounts for the JPEG bytes of both previews, not for the raw pixels.
    EXPECT_EQ(session_->preview_bytes(), previews[0].jpeg->size() + previews[1].jpeg->size());

    ASSERT_TRUE(windows_->minimize(WindowHandle{plain->handle()}));
    // Calls the work itself, which returns the message instead of sending it. No picture is a
    // message with sizes of 0 and no JPEG, not an error.
    EXPECT_EQ(window_preview_work(services(), plain->handle(), std::nullopt),
              (protocol::WindowPreview{plain->handle(), 0, 0, std::nullopt}))
        << "a minimised window has no picture";
}

TEST_F(WindowDesktop, DisplayPreviewsAreSentOnlyWhenThePictureChanged) {
    auto marker = open_window({.title = "Marker", .x = 1400, .y = 100, .width = 400, .height = 300, .colour = 0xFF0000});
    // The state carries the pictures sent last from round to round. It starts without any, so the
    // first round has nothing to compare with and sends each display.
    DisplayPreviewState state{.settings = PreviewSettings{}, .pictures = {}};
    // Takes the previews out of the record and keeps id and size, so a second call sees only what
    // came after the first.
    const auto sent = [&] {
        std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>> out;
        for (const auto& p : session_->take_of<protocol::DisplayPreview>()) out.emplace_back(p.id, p.width, p.height);
        return out;
    };
    using T = std::tuple<std::uint32_t, std::int64_t, std::int64_t>;

    state = display_previews_round(*session_, std::move(state));
    // Each preview is 320 wide and keeps the shape of its display: 1280 by 720 gives 720 * 320 /
    // 1280 = 180, and a height of 1080 at the same width gives 270.
    EXPECT_EQ(sent(), (std::vector<T>{{1, 320, 180}, {2, 320, 180}, {3, 320, 270}}));
    state = display_previews_round(*session_, std::move(state));
    EXPECT_TRUE(sent().empty()) << "nothing changed";

    ASSERT_TRUE(marker->paint(0x0000FF));
    state = display_previews_round(*session_, std::move(state));
    const auto previews = session_->take_of<protocol::DisplayPreview>();
    ASSERT_EQ(previews.size(), 1u) << "only the display the window is on";
    EXPECT_EQ(previews[0].id, 2u);
    int width = 0;
    int height = 0;
    const auto rgb = decode_rgb(previews[0].jpeg, width, height);
    // The index below counts on rows of 320 pixels. The scale is 1280 / 320 = 4, so the marker's
    // 400 by 300 pixels cover 100 by 75 here, and column 80 in row 62 is its centre.
    ASSERT_EQ(width, 320);
    // The marker covers x 30..130, y 25..100 of the picture.
    const auto* centre = &rgb[(std::size_t(62) * 320 + 80) * 3];
    // Little red and much blue prove that this is the repainted marker and not the picture sent
    // before.
    EXPECT_LT(centre[0], 30);
    EXPECT_GT(centre[2], 220);

    // The returned state now holds the blue picture, so the change is sent once and not again.
    state = display_previews_round(*session_, std::move(state));
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace corvane::host
