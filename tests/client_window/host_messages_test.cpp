// What the host tells a running session, applied by the window: the frame rate it gives, its
// pointer shapes and previews as textures, its pointer shown and hidden, its displays, its
// virtual display's notices and its clipboard text, on a real client session.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <png.h>

#include "client_window/session_fixture.hpp"
#include "corvane/platform/rgba_png.hpp"
#include "support/log_capture.hpp"
#include "window/host_messages.hpp"
#include "window/peer_text.hpp"
#include "window/window_helpers.hpp"

namespace corvane::client::testing {
namespace {

std::vector<std::uint8_t> rgba_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0x80);
    return platform::encode_rgba_png(width, height, pixels).value();
}

std::vector<std::uint8_t> rgb_png(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0x40);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
    std::vector<std::uint8_t> bytes(size);
    EXPECT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr));
    return bytes;
}

class HostMessages : public SessionTest {};

TEST_F(HostMessages, AStreamSlowerThanTheFrameRateAskedForSaysSoOnce) {
    start_session({"--host", "Den", "--frame-rate", "120"});
    welcome({"frameRate"});
    EXPECT_EQ(host_receives().all<protocol::FrameRate>(), (std::vector<protocol::FrameRate>{{120}}));
    auto stream = default_stream();
    stream.fps = 60;
    host_sends(stream);
    settle_host_messages();
    ASSERT_TRUE(session()->notice);
    EXPECT_EQ(session()->notice->text, "The host gives 60 frames a second: its display or the data saver allows no more.");
    session()->notice.reset();
    host_sends(stream);
    settle_host_messages();
    EXPECT_FALSE(session()->notice) << "only the answer to the request";
}

// The host's name reaches the window system only without control characters: no line breaks,
// tabs or escape sequences in a title.
TEST_F(HostMessages, TheTitleNamesTheHostWithoutControlCharacters) {
    const struct {
        std::string_view given;
        std::string_view shown;
    } cases[] = {
        {"Den PC", "Den PC"},
        {"Den\nPC\tone\r", "Den PC one "},
        {"\x1b[2J\x1b]0;other\x07" "Den", " [2J ]0;other Den"},
        {"Den\u0085\u009b31m\x7f", "Den  31m "},
        {"Caf\xc3\xa9 \xff", "Caf\u00e9 \ufffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(window_system_text(c.given), c.shown) << escape_control_characters(c.given);

    start_session();
    protocol::HostWelcome welcome;
    welcome.host_name = "Den\nPC\x1b[31m";
    welcome.input_mode = "inject";
    welcome.stream = default_stream();
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
    EXPECT_TRUE(host_.has_command("title Corvane - DenPC[31m")) << fmt::format("{}", fmt::join(host_.commands, " | "));
}

// The host's name in its welcome is its own word for itself: the window keeps, shows in the
// title bar and gives the window system the name cleaned of control characters and bidirectional
// overrides and cut to 32 characters, as it does any device's name from elsewhere.
TEST_F(HostMessages, TheHostsNameIsCleanedAndCut) {
    const std::string cleaned = "Bad[31mevil" + std::string(21, 'w');
    start_session();
    protocol::HostWelcome welcome;
    welcome.host_name = "Bad\x1b[31m\x07\u202e" "evil" + std::string(300, 'w');
    welcome.input_mode = "inject";
    welcome.stream = default_stream();
    host_sends(welcome);
    ASSERT_TRUE(frames_until([&] { return session()->welcome.has_value(); }));
    EXPECT_EQ(session()->welcome->host_name, cleaned);
    EXPECT_TRUE(host_.has_command("title Corvane - " + cleaned)) << fmt::format("{}", fmt::join(host_.commands, " | "));
    frame();
    const std::string drawn = test::glyph_text(gui_->drawn_glyphs());
    EXPECT_NE(drawn.find(cleaned), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find(cleaned + "w"), std::string::npos) << drawn;
}

TEST_F(HostMessages, PointerShapesBecomeTexturesWithinTheirLimits) {
    start_session();
    welcome({"mouse"});
    struct Case {
        const char* what;
        std::uint32_t id;
        std::vector<std::uint8_t> png;
        bool kept;
    };
    const Case cases[] = {
        {"an RGBA arrow", 7, rgba_png(32, 32), true},
        {"wider than 4096", 8, rgba_png(4097, 16), false},
        {"without alpha", 9, rgb_png(16, 16), false},
        {"not a PNG", 10, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        host_sends(protocol::CursorShape{.id = c.id, .width = 32, .height = 32, .hot_x = 3, .hot_y = 4, .png = c.png});
    }
    settle_host_messages();
    for (const Case& c : cases) {
        EXPECT_EQ(session()->cursor_shapes.contains(c.id), c.kept) << c.what;
        EXPECT_EQ(host_.textures_made.contains(fmt::format("cursor-{}", c.id)), c.kept) << c.what;
    }
    EXPECT_EQ(host_.textures_made.at("cursor-7").picture.width, 32u);
    EXPECT_EQ(session()->cursor_shapes.at(7).hot_y, 4);
}

// A host that names ever new shapes cannot make the window keep them all.
TEST_F(HostMessages, ThePointerShapesKeptAreBounded) {
    start_session();
    welcome({"mouse"});
    const auto png = rgba_png(8, 8);
    for (std::uint32_t id = 0; id < kMostCursorShapes + 5; ++id) {
        host_sends(protocol::CursorShape{.id = id, .width = 8, .height = 8, .png = png});
    }
    settle_host_messages();
    EXPECT_EQ(session()->cursor_shapes.size(), kMostCursorShapes);
    EXPECT_EQ(host_.textures_made.size(), kMostCursorShapes) << "the ones given up are released";
    EXPECT_TRUE(session()->cursor_shapes.contains(kMostCursorShapes + 4)) << "the newest is kept";
}

// At an edge of the picture the pointer counts as shown whatever the host says; hidden inside
// it, a game may have it: moving over the picture captures the mouse 200 ms later.
TEST_F(HostMessages, AHiddenHostPointerLetsAGameHaveTheMouse) {
    start_session();
    welcome({"mouse"});
    frame();
    host_pointer(65535, 300, false);
    settle_host_messages();
    EXPECT_TRUE(session()->input.pointer_shown);
    EXPECT_FALSE(session()->input.host_pointer_hidden);
    host_pointer(100, 100, false);
    ASSERT_TRUE(frames_until([&] { return session()->input.host_pointer_hidden; }));

    pointer_to(640, 360);
    ASSERT_TRUE(frames_until([&] { return session()->input.mouse_captured; }));
    EXPECT_TRUE(session()->input.captured_for_game);
    EXPECT_TRUE(host_.has_command("cursor_grab on"));

    // The pointer shown again lets the mouse go at the next frame.
    host_pointer(200, 200, true);
    ASSERT_TRUE(frames_until([&] { return !session()->input.mouse_captured; }));
}

TEST_F(HostMessages, AClickOnThePictureCapturesForAGameAtOnce) {
    start_session();
    welcome({"mouse"});
    frame();
    host_pointer(100, 100, false);
    ASSERT_TRUE(frames_until([&] { return session()->input.host_pointer_hidden; }));
    pointer_to(640, 360);
    button(platform::PointerButton::Primary, true);
    frame();
    EXPECT_EQ(session()->input.pending_capture, true);
    frame();
    EXPECT_TRUE(session()->input.mouse_captured);
}

TEST_F(HostMessages, DisplaysDropTheirPreviewsAndAMoveFreesTheMouse) {
    start_session();
    welcome({"mouse", "displays"});
    const protocol::DisplayList two{
        .displays = {{.id = 1, .name = "Left", .width = 1280, .height = 720},
                     {.id = 2, .name = "Right", .x = 1280, .width = 1280, .height = 720}},
        .current = 1};
    host_sends(two);
    host_sends(protocol::DisplayPreview{.id = 1, .width = 64, .height = 36, .jpeg = test_jpeg(64, 36)});
    host_sends(protocol::DisplayPreview{.id = 2, .width = 64, .height = 36, .jpeg = test_jpeg(64, 36)});
    host_sends(protocol::DisplayPreview{.id = 3, .width = 8000, .height = 8, .jpeg = test_jpeg(4100, 8)});
    settle_host_messages();
    EXPECT_EQ(host_.textures_made.at("preview-2").picture.width, 64u);
    EXPECT_EQ(session()->preview_textures.size(), 2u) << "a preview over 4096 pixels wide is dropped";

    type(platform::KeyName::M, platform::Modifiers{.ctrl = true, .alt = true});
    frame();
    input_.modifiers = {};
    ASSERT_TRUE(session()->input.mouse_captured);
    protocol::DisplayList one = two;
    one.displays.pop_back();
    host_sends(one);
    settle_host_messages();
    EXPECT_FALSE(session()->preview_textures.contains(2));
    EXPECT_FALSE(host_.textures_made.contains("preview-2"));
    EXPECT_EQ(session()->input.pending_capture, std::nullopt) << "the same display shown";

    one.current = 5;
    host_sends(one);
    settle_host_messages();
    EXPECT_FALSE(session()->input.mouse_captured) << "another display: the mouse is freed";
}

TEST_F(HostMessages, AVirtualDisplaySaysWhatBecameOfIt) {
    start_session();
    welcome({"virtualDisplay"});
    struct Case {
        bool enabled;
        const char* reason;
        std::string notice;
    };
    const Case cases[] = {
        {true, "made", "The host made a display of this window's size."},
        {false, "the driver is missing", "the driver is missing"},
        {false, nullptr, "Back to the host's own displays."},
    };
    for (const Case& c : cases) {
        protocol::VirtualDisplayState state;
        state.enabled = c.enabled;
        if (c.reason) state.reason = c.reason;
        host_sends(state);
        settle_host_messages();
        ASSERT_TRUE(session()->notice);
        EXPECT_EQ(session()->notice->text, c.notice);
    }
}

// The host's text goes on the clipboard once; the window's own write is not offered back, and
// what the host sent last is not written again.
TEST_F(HostMessages, TheHostsClipboardTextIsTakenOnceAndNotSentBack) {
    start_session();
    welcome({"clipboard"});
    ASSERT_TRUE(session()->clipboard);
    test::LogCapture log;
    host_sends(protocol::ClipboardContent{.text = "héllo"});
    settle_host_messages();
    EXPECT_EQ(clipboard_->text(), "héllo");
    EXPECT_FALSE(session()->clipboard_pending);
    host_sends(protocol::ClipboardContent{.text = "héllo"});
    settle_host_messages();
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(clipboard_->writes(), 1u);
    EXPECT_TRUE(host_receives().all<protocol::ClipboardContent>().empty());
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, "INFO clipboard: took 5 character(s) from the host"), 1) << lines.size();

    // Copied here: offered to the host at the next frame with the focus.
    host_.window_state.focused = false;
    clipboard_->copy("from here");
    frame();
    EXPECT_TRUE(host_receives().all<protocol::ClipboardContent>().empty());
    host_.window_state.focused = true;
    frame();
    frame();
    EXPECT_EQ(host_receives().all<protocol::ClipboardContent>(),
              (std::vector<protocol::ClipboardContent>{{.text = "from here"}}));
}

// Text another program copies right after the window wrote the host's is a change of its own:
// it is offered to the host.
TEST_F(HostMessages, TextCopiedRightAfterTheHostsIsOffered) {
    start_session();
    welcome({"clipboard"});
    clipboard_->copy_after_next_write("copied right after");
    host_sends(protocol::ClipboardContent{.text = "from the host"});
    settle_host_messages();
    frame();
    frame();
    EXPECT_EQ(host_receives().all<protocol::ClipboardContent>(),
              (std::vector<protocol::ClipboardContent>{{.text = "copied right after"}}));
}

// Each frame reads the count of changes the clipboard has heard of, which never waits for the
// window system: a change it has not heard of yet is offered at the first frame after it has.
TEST_F(HostMessages, AClipboardChangeIsOfferedOnceHeardWithoutAFrameAskingTheSystem) {
    start_session();
    welcome({"clipboard"});
    clipboard_->copy_unheard("copied just now");
    frame();
    frame();
    EXPECT_TRUE(host_receives().all<protocol::ClipboardContent>().empty());
    clipboard_->hear();
    frame();
    frame();
    EXPECT_EQ(host_receives().all<protocol::ClipboardContent>(),
              (std::vector<protocol::ClipboardContent>{{.text = "copied just now"}}));
}

TEST_F(HostMessages, WithoutTheHostsClipboardNothingIsShared) {
    start_session();
    welcome({"mouse"});
    EXPECT_FALSE(session()->clipboard);
    host_sends(protocol::ClipboardContent{.text = "dropped"});
    settle_host_messages();
    EXPECT_EQ(clipboard_->text(), std::nullopt);
}

TEST_F(HostMessages, AClipboardThatRefusesTheTextKeepsItsState) {
    start_session();
    welcome({"clipboard"});
    clipboard_->refuse_writes(true);
    const auto sequence = session()->clipboard_sequence;
    test::LogCapture log;
    host_sends(protocol::ClipboardContent{.text = "refused"});
    settle_host_messages();
    EXPECT_EQ(session()->clipboard_sequence, sequence);
    EXPECT_TRUE(session()->clipboard_pending);
    const auto lines = log.lines();
    EXPECT_NE(std::ranges::find(lines, "WARN clipboard: the clipboard is held by another program"), lines.end());
}

}  // namespace
}  // namespace corvane::client::testing
