// What the decoder accepts: both envelope forms, both body forms, defaults, null for optional
// fields, skipped keys, number conversions and the pen's settling.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::protocol {
namespace {

// One accepted text and the message it must become. `input` is a `std::string` because one row is
// joined together at run time, and `expected` can hold the different kinds of message, so a single
// loop checks them all.
struct DecodeCase {
    const char* name;
    std::string input;
    ControlMessage expected;
};

// Builds `depth` arrays inside one another with nothing in the innermost: 3 gives "[[[]]]". The
// casts turn the int into an unsigned count, so `depth` must not be negative. The one caller
// passes 126, which makes 127 levels together with the envelope object around them.
std::string nested_arrays(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Expected values are filled in by position, in the same order as the array form of a body, not in
// the order of the keys in the text: the ping row has `clientTime` 5 before `id` 0 and expects
// `ClockPing{0, 5}`. A field added in the middle of a message type would shift the values in its
// rows.
std::vector<DecodeCase> decode_cases() {
    // What three rows must all give: desktop sizes written as the integers 1280 and 720, a null
    // `region`, and the array form. None of those texts carries a region or an HDR flag, so the
    // last two values here are what the decoder fills in itself.
    const StreamDescription nine_keys{"hevc", 1280, 720, 30, 4'000'000, "display", 1280.0, 720.0,
                                      3, std::nullopt, false};
    // Some rows rest on arithmetic. The pen's tilt is limited to -90..90 and its twist reduced
    // modulo 360: 725 - 2 * 360 = 5, and 65535 - 182 * 360 = 15. The escaped text ends in a NUL,
    // so its expected string is given a length, 2 bytes for U+00E9, 4 for U+1F600 and 1 each for
    // the line feed and the NUL; without it the string would stop before the NUL. The lowest i64
    // is written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    return {
        // Envelope forms.
        {"keyframe without body", R"({"t":"keyframe"})", Keyframe{}},
        {"listWindows ignores any body", R"({"t":"listWindows","b":42})", ListWindows{}},
        {"keyframe ignores a null body", R"({"b":null,"t":"keyframe"})", Keyframe{}},
        {"array envelope", R"(["videoPaused",{"paused":true}])", VideoPaused{true}},
        {"array envelope without body", R"(["keyframe"])", Keyframe{}},
        {"body in array form", R"({"t":"videoPaused","b":[true]})", VideoPaused{true}},
        {"other envelope keys skipped", R"({"x":[1,{"y":2}],"t":"audio","z":null,"b":{"enabled":true}})",
         Audio{true}},
        {"white space around the envelope", " \t\r\n{ \"t\" : \"mic\" , \"b\" : { \"enabled\" : false } }\n\r\t ",
         Mic{false}},
        {"nesting 127 deep", R"({"t":"keyframe","b":)" + nested_arrays(126) + "}", Keyframe{}},
        // Keys.
        {"unknown body key skipped", R"({"t":"selectDisplay","b":{"id":3,"extra":1}})",
         SelectDisplay{3}},
        {"repeated body key: last wins", R"({"t":"bye","b":{"reason":"a","reason":"b"}})",
         Bye{"b"}},
        {"keys compared whole and case-sensitive",
         R"({"t":"bye","b":{"Reason":1,"reason ":2,"reason":"z"}})", Bye{"z"}},
        {"skipped value unread whatever it is",
         R"({"t":"bye","b":{"reason":"x","zz":{"a":[1,2,{"b":-1.5e300}],"reason":7}}})", Bye{"x"}},
        // Numbers.
        {"integer read as f64", R"({"t":"stream","b":{"codec":"hevc","width":1280,"height":720,"fps":30,"bitrate":4000000,"source":"display","desktopWidth":1280,"desktopHeight":720,"generation":3}})",
         nine_keys},
        {"u64 at its maximum", R"({"t":"selectWindow","b":{"id":18446744073709551615}})",
         SelectWindow{18'446'744'073'709'551'615u}},
        {"any i64 usage", R"({"t":"key","b":{"usage":-5,"down":true,"modifiers":0}})",
         KeyEvent{-5, true, 0}},
        {"i64 extremes", R"({"t":"pong","b":{"id":0,"clientTime":-9223372036854775808,"hostTime":9223372036854775807}})",
         ClockPong{0, -9'223'372'036'854'775'807 - 1, 9'223'372'036'854'775'807}},
        {"u8 phase 0", R"({"t":"gesture","b":{"kind":"zoom","value":1,"phase":0}})",
         GestureEvent{GestureKind::Zoom, 1.0, 0}},
        {"u8 phase 255", R"({"t":"gesture","b":{"kind":"zoom","value":-1.5e-3,"phase":255}})",
         GestureEvent{GestureKind::Zoom, -0.0015, 255}},
        {"gamepad slot beyond 3", R"({"t":"gamepad","b":{"id":4,"connected":false}})",
         GamepadChange{4, false, std::nullopt}},
        {"scale 2 reads as 2.0", R"({"t":"viewport","b":{"width":1,"height":2,"scale":2,"layout":"tablet"}})",
         Viewport{1, 2, 2.0, "tablet"}},
        // Enumerations.
        {"word as a single-key map", R"({"t":"button","b":{"button":{"back":null},"down":true,"clickCount":2,"modifiers":3}})",
         MouseButtonEvent{MouseButton::Back, true, 2, 3}},
        {"action as a map", R"({"t":"windowAction","b":{"id":1,"action":{"close":null}}})",
         WindowAction{1, WindowActionKind::Close}},
        {"gesture kind as a map", R"({"t":"gesture","b":[{"swipeVertical":null},0.5,2]})",
         GestureEvent{GestureKind::SwipeVertical, 0.5, 2}},
        // Optional and defaulted fields.
        {"platform null is absent", R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","viewport":[1,1,1,"window"],"codecs":[],"platform":null}})",
         ClientHello{1, "d", Viewport{1, 1, 1.0, "window"}, {}, {}, std::nullopt}},
        {"stream region null is absent", R"({"t":"stream","b":{"codec":"hevc","width":1280,"height":720,"fps":30,"bitrate":4000000,"source":"display","desktopWidth":1280.0,"desktopHeight":720.0,"generation":3,"region":null}})",
         nine_keys},
        {"stream as an array of nine", R"({"t":"stream","b":["hevc",1280,720,30,4000000,"display",1280.0,720.0,3]})",
         nine_keys},
        {"quality from {}", R"({"t":"quality","b":{}})", StreamQuality{}},
        {"quality from []", R"({"t":"quality","b":[]})", StreamQuality{}},
        {"quality from [null, 0.5]", R"({"t":"quality","b":[null,0.5]})",
         StreamQuality{std::nullopt, 0.5}},
        {"window info from three elements", R"({"t":"windows","b":[[[7,"T","a"]]]})",
         WindowList{{WindowInfo{7, "T", "a", std::nullopt, false, false}}}},
        {"window list mixing forms", R"({"t":"windows","b":{"windows":[{"id":1,"title":"A","app":"a","display":null,"focused":true},[2,"B","b",3,false,true]]}})",
         WindowList{{WindowInfo{1, "A", "a", std::nullopt, true, false},
                     WindowInfo{2, "B", "b", 3u, false, true}}}},
        {"window preview id only", R"({"t":"windowPreview","b":{"id":9}})",
         WindowPreview{9, 0, 0, std::nullopt}},
        {"window preview jpeg null", R"({"t":"windowPreview","b":[9,10,20,null]})",
         WindowPreview{9, 10, 20, std::nullopt}},
        {"display previews off", R"({"t":"displayPreviews","b":{"enabled":false}})",
         DisplayPreviewRequest{false, std::nullopt, std::nullopt}},
        {"display previews [true]", R"({"t":"displayPreviews","b":[true]})",
         DisplayPreviewRequest{true, std::nullopt, std::nullopt}},
        {"wake token null", R"({"t":"wake","b":{"mac":"m","token":null}})",
         WakeInfo{"m", std::nullopt, std::nullopt}},
        {"empty text, object form", R"({"t":"text","b":{"text":""}})", Text{""}},
        {"empty text, array form", R"({"t":"text","b":[""]})", Text{""}},
        {"escaped text", R"({"t":"text","b":{"text":"\u00e9\ud83d\ude00\n\u0000"}})",
         Text{std::string("\xc3\xa9\xf0\x9f\x98\x80\n\0", 8)}},
        {"cursor of five elements", R"({"t":"cursor","b":[1,2,3,4,5]})",
         CursorShape{1, 2.0, 3.0, 4.0, 5.0, std::nullopt}},
        {"cursor png null", R"({"t":"cursor","b":{"id":1,"width":2,"height":3,"hotX":4,"hotY":5,"png":null}})",
         CursorShape{1, 2.0, 3.0, 4.0, 5.0, std::nullopt}},
        {"cursor png", R"({"t":"cursor","b":{"id":1,"width":2,"height":3,"hotX":4,"hotY":5,"png":"Zm9vYmE="}})",
         CursorShape{1, 2.0, 3.0, 4.0, 5.0, std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}}},
        {"stats [30.5, null, 2]", R"({"t":"stats","b":[30.5,null,2]})",
         StatsReport{30.5, std::nullopt, 2, std::nullopt, std::nullopt, std::nullopt}},
        {"stats null is absent", R"({"t":"stats","b":{"fps":null}})", StatsReport{}},
        {"ping", R"({"t":"ping","b":{"clientTime":5,"id":0}})", ClockPing{0, 5}},
        {"display info of seven elements", R"({"t":"displays","b":[[[1,"A",0,0,10,10,true]],1]})",
         DisplayList{{DisplayInfo{1, "A", 0.0, 0.0, 10.0, 10.0, true, false}}, 1}},
        {"virtual display [false]", R"({"t":"virtualDisplay","b":[false]})",
         VirtualDisplayState{false, std::nullopt}},
        {"virtual display reason null", R"({"t":"virtualDisplay","b":{"enabled":true,"reason":null}})",
         VirtualDisplayState{true, std::nullopt}},
        // Pen.
        {"pen settled after reading", R"({"t":"pen","b":{"x":1,"y":2,"pressure":3,"tiltX":-120,"tiltY":95,"twist":725,"inRange":true,"contact":true,"eraser":false,"barrel":false,"index":4}})",
         PenState{1, 2, 3, -90, 90, 5, true, true, false, false, 4}},
        {"pen i8 and u16 extremes", R"({"t":"pen","b":{"x":65535,"y":0,"pressure":65535,"tiltX":-128,"tiltY":127,"twist":65535,"inRange":false,"contact":false,"eraser":true,"barrel":true}})",
         PenState{65535, 0, 65535, -90, 90, 15, false, false, true, true, std::nullopt}},
        {"pen index null and an extra key", R"({"t":"pen","b":{"x":1,"y":2,"pressure":3,"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":false,"eraser":false,"barrel":false,"index":null,"azimuth":9}})",
         PenState{1, 2, 3, 0, 0, 0, true, false, false, false, std::nullopt}},
    };
}

TEST(ControlDecode, AcceptsWhatTheRulesAllow) {
    for (const auto& c : decode_cases()) {
        const auto decoded = decode_control(c.input);
        // A refused text ends the test here, since there is no message to dereference below; a
        // wrong message only marks its row as failed and the loop goes on. The streamed part is
        // evaluated only when the check fails, so `error()` is asked for only when there is one.
        ASSERT_TRUE(decoded.has_value()) << c.name << ": " << decoded.error().message();
        EXPECT_EQ(*decoded, c.expected) << c.name;
    }
}

// The table goes in as text; here the same kind of envelope goes in through a span of bytes. The
// body stands before the type, so the order of the two keys must not matter either.
TEST(ControlDecode, ReadsBytesAsWell) {
    const std::string text = R"({"b":{},"t":"keyframe"})";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    const auto decoded = decode_control(std::span<const std::uint8_t>(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, ControlMessage(Keyframe{}));
}

// JSON has no NaN, so the encoder writes null for `fps`, and null for an optional field reads as
// absent. The round trip therefore loses the difference between a NaN and no value at all, while
// `kbps` beside it comes through unchanged.
TEST(ControlDecode, NonFiniteOptionalFloatComesBackAbsent) {
    StatsReport report;
    report.fps = std::numeric_limits<double>::quiet_NaN();
    report.kbps = 10.0;
    const auto decoded = decode_control(encode_control(report));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, ControlMessage(StatsReport{std::nullopt, 10.0, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt}));
}

// The same null is fatal in a required field. Encoding does not report the infinity; the loss
// shows only at the decoder, which refuses the whole message and not just the field. A sender has
// to keep such values finite itself.
TEST(ControlDecode, NonFiniteRequiredFloatDoesNotSurvive) {
    // The values are x, y, width and height in that order, so the infinity is the width.
    const auto bytes = encode_control(Region{0.0, 0.0, std::numeric_limits<double>::infinity(), 0.5});
    EXPECT_EQ(bytes, R"({"b":{"height":0.5,"width":null,"x":0.0,"y":0.0},"t":"region"})");
    const auto decoded = decode_control(bytes);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message(),
              "malformed control message: invalid type: null, expected f64");
}

}  // namespace
}  // namespace corvane::protocol
