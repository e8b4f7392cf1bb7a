// Every kind survives encode and decode.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::protocol {
namespace {

// Checks that encoding and then decoding a control message gives back an equal one. One sample of
// each kind, held in index order, goes through both calls and is encoded again to compare the
// bytes. A second set holds messages whose optional parts are absent or at their defaults. The
// stream sample is shared, since it is a message of its own and also part of the host's welcome.
StreamDescription sample_stream() {
    // 1706.6666666666667 is 2560 / 1.5 and, like 0.1, has no exact binary form, so the encoder
    // must write enough digits to restore the same double.
    return StreamDescription{"hevc", 2560, 1440, 60, 12'000'000, "test-pattern", 1706.6666666666667,
                             960.0, 7, Region{0.1, 0.2, 0.3, 0.4}, true};
}

// One message of each kind, index order, with every optional field present where there is one.
std::vector<ControlMessage> one_of_each_kind() {
    // Values sit at the edges where a codec loses data: 18446744073709551615 and
    // 9223372036854775807 are the largest 64-bit values and would be rounded if they passed
    // through a double. The clipboard text gives its length, 18, because it holds a NUL that would
    // otherwise cut it to 13 characters.
    return {
        ClientHello{1, "laptop", Viewport{2560, 1600, 2.0, "fullscreen"}, {"hevc"},
                    {"displays", "windowList", "pen"}, "windows"},
        HostWelcome{1, "desk", sample_stream(), "move-only", {"displays", "privacyScreen"}, "windows"},
        sample_stream(),
        Viewport{1280, 720, 1.25, "window"},
        Keyframe{},
        VideoPaused{true},
        MouseButtonEvent{MouseButton::Forward, false, 1, 15},
        KeyEvent{0xE3, true, 8},
        Text{"héllo \"world\"\n\u2603"},
        GestureEvent{GestureKind::Rotate, -0.125, 255},
        CursorShape{9, 48.0, 48.0, 23.5, 0.5, std::vector<std::uint8_t>{0, 1, 2, 253, 254, 255}},
        TextFocus{true},
        WakeInfo{"00:11:22:33:44:55", "192.168.1.20", std::string(64, 'a')},
        StatsReport{59.94, 12345.5, 3, 4.5, 31.25, 0.75},
        ClockPing{42, -5},
        ClockPong{42, -5, 9'223'372'036'854'775'807},
        Bye{"client does not decode HEVC"},
        DisplayList{{DisplayInfo{1, "Main", 0.0, 0.0, 1920.0, 1080.0, true, false},
                     DisplayInfo{2, "Side", 1920.0, -200.5, 1280.0, 1024.0, false, true}},
                    1},
        SelectDisplay{4'294'967'295u},
        DisplayPreviewRequest{true, 640, 6000},
        DisplayPreview{2, 320, 180, {0xFF, 0xD8, 0xFF, 0xE0}},
        DataSaver{true},
        Region{0.0, 0.5, 0.5, 0.5},
        Audio{true},
        Mic{true},
        ClipboardContent{std::string("tab\there, NUL\0here", 18)},
        GamepadChange{3, true, "Xbox Controller"},
        PenState{65535, 0, 1234, -90, 90, 359, true, false, true, true, 7},
        VirtualDisplayState{false, "This PC could not make a display of your window's size."},
        FrameRate{144},
        Hdr{true},
        StreamQuality{20'000'000, 0.75},
        ListWindows{},
        WindowList{{WindowInfo{18'446'744'073'709'551'615u, "T", "a.exe", 0u, true, false}}},
        SelectWindow{12},
        WindowPreviewRequest{12, 64},
        WindowPreview{12, 320, 200, std::vector<std::uint8_t>{1, 2, 3}},
        WindowAction{12, WindowActionKind::Minimize},
    };
}

TEST(ControlRoundtrip, EveryKindComesBackEqual) {
    const auto messages = one_of_each_kind();
    // Together with the index check in the loop, this proves that each kind appears exactly once.
    ASSERT_EQ(messages.size(), kControlKindCount);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        // The variant index must equal the kind's number, as the cast further down relies on it. A
        // sample added out of place stops the test here.
        ASSERT_EQ(message.index(), i) << "sample out of index order";
        const auto bytes = encode_control(message);
        const auto decoded = decode_control(bytes);
        // The text after the macro is evaluated only on failure, so error() is not called on a
        // decoded message.
        ASSERT_TRUE(decoded.has_value()) << bytes << ": " << decoded.error().message();
        EXPECT_EQ(control_kind(*decoded), static_cast<ControlKind>(i)) << bytes;
        EXPECT_EQ(*decoded, message) << bytes;
        // Equal messages must also give identical bytes, which fixes the encoder's output as
        // repeatable.
        EXPECT_EQ(encode_control(*decoded), bytes);
    }
}

// Absent optional values must come back absent, not as empty ones. The order of the samples is
// free here, as no index is checked.
TEST(ControlRoundtrip, LeftOutFieldsComeBackAtTheirDefaults) {
    // WindowInfo{} stands inside a list so that the defaults of a nested element are covered too.
    const std::vector<ControlMessage> messages = {
        ClientHello{1, "pc", Viewport{1, 1, 1.0, "window"}, {}, {}, std::nullopt},
        StreamDescription{"hevc", 1, 1, 1, 1, "display", 1.0, 1.0, 0, std::nullopt, false},
        StatsReport{},
        StreamQuality{},
        CursorShape{1, 1.0, 1.0, 0.0, 0.0, std::nullopt},
        WindowPreview{1, 0, 0, std::nullopt},
        WindowList{{WindowInfo{}}},
        GamepadChange{0, false, std::nullopt},
        PenState{},
        DisplayList{},
        WakeInfo{"", std::nullopt, std::nullopt},
        DisplayPreviewRequest{},
        VirtualDisplayState{},
    };
    for (const auto& message : messages) {
        const auto bytes = encode_control(message);
        const auto decoded = decode_control(bytes);
        ASSERT_TRUE(decoded.has_value()) << bytes << ": " << decoded.error().message();
        // A nullopt image differs from an empty byte vector in this comparison, so a decoder that
        // filled in an empty one would fail.
        EXPECT_EQ(*decoded, message) << bytes;
    }
}

}  // namespace
}  // namespace corvane::protocol
