// Exact envelope bytes for messages of every shape. The expected texts are written out by hand
// from the wire rules: keys in byte order at every level, optional fields left out when absent,
// defaulted fields left out at their default, floats in their shortest form keeping ".0".
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::protocol {
namespace {

// One message and the complete text it must encode to; `name` is shown when the two differ.
struct EncodeCase {
    const char* name;
    ControlMessage message;
    std::string expected;
};

// Base for the two stream rows and the welcome. `region` and `hdr` keep their defaults, which the
// encoder leaves out. A value changed here has to be changed in three expected texts below as
// well.
StreamDescription plain_stream() {
    StreamDescription stream;
    stream.codec = "hevc";
    stream.width = 1920;
    stream.height = 1080;
    stream.fps = 60;
    stream.bitrate = 8'000'000;
    stream.source = "display";
    stream.desktop_width = 1920.0;
    stream.desktop_height = 1080.0;
    stream.generation = 1;
    return stream;
}

// Messages are filled in member order while their keys come out sorted, so numbers can change
// places within a row: `DisplayPreviewRequest{true, 640, 1000}` gives `intervalMs` 1000 before
// `maxWidth` 640. Match values by key, not by position.
std::vector<EncodeCase> encode_cases() {
    std::vector<EncodeCase> cases;
    // An empty body is still written as `{}`, although the decoder also takes this envelope
    // without any `b`.
    cases.push_back({"keyframe has an empty body", Keyframe{}, R"({"b":{},"t":"keyframe"})"});
    cases.push_back(
        {"listWindows has an empty body", ListWindows{}, R"({"b":{},"t":"listWindows"})"});
    cases.push_back({"bare bool in its one-field body", VideoPaused{true},
                     R"({"b":{"paused":true},"t":"videoPaused"})"});
    cases.push_back({"hdr switch", Hdr{false}, R"({"b":{"enabled":false},"t":"hdr"})"});
    // This is 2^64 - 1 and must be written from the integer itself: a double holds every integer
    // exactly only up to 2^53 and would change the last digits.
    cases.push_back({"u64 window id at its maximum", SelectWindow{18446744073709551615u},
                     R"({"b":{"id":18446744073709551615},"t":"selectWindow"})"});
    cases.push_back({"viewport keys sorted", Viewport{1920, 1080, 1.5, "window"},
                     R"({"b":{"height":1080,"layout":"window","scale":1.5,"width":1920},"t":"viewport"})"});
    // Enumerations go out as a plain word; the single-key map that the decoder also reads is not
    // written.
    cases.push_back(
        {"button word and sorted keys", MouseButtonEvent{MouseButton::Back, true, 2, 3},
         R"({"b":{"button":"back","clickCount":2,"down":true,"modifiers":3},"t":"button"})"});
    cases.push_back({"key with a negative usage", KeyEvent{-5, false, 8},
                     R"({"b":{"down":false,"modifiers":8,"usage":-5},"t":"key"})"});
    cases.push_back({"gesture", GestureEvent{GestureKind::SwipeVertical, 0.25, 2},
                     R"({"b":{"kind":"swipeVertical","phase":2,"value":0.25},"t":"gesture"})"});
    cases.push_back({"cursor without picture: capital letters sort first",
                     CursorShape{7, 32.0, 32.0, 0.0, 3.0, std::nullopt},
                     R"({"b":{"height":32.0,"hotX":0.0,"hotY":3.0,"id":7,"width":32.0},"t":"cursor"})"});
    // Four bytes are one full group of three and one left over, hence eight symbols of which the
    // last two are '='.
    cases.push_back({"cursor picture as padded base64",
                     CursorShape{1, 1.0, 1.0, 0.0, 0.0, std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}},
                     R"({"b":{"height":1.0,"hotX":0.0,"hotY":0.0,"id":1,"png":"iVBORw==","width":1.0},"t":"cursor"})"});
    cases.push_back({"stats with every field absent", StatsReport{}, R"({"b":{},"t":"stats"})"});
    cases.push_back({"stats keys sorted",
                     StatsReport{59.5, 8000.0, 2, 4.25, 33.0, 12.0},
                     R"({"b":{"codecMs":4.25,"fps":59.5,"frameAgeMs":33.0,"framesDropped":2,"kbps":8000.0,"rttMs":12.0},"t":"stats"})"});
    // A field that is present but not finite keeps its key, with null as the value. The absent
    // fields between `fps` and `rttMs` lose their keys altogether.
    cases.push_back({"present NaN float written as null",
                     StatsReport{std::numeric_limits<double>::quiet_NaN(), std::nullopt,
                                 std::nullopt, std::nullopt, std::nullopt,
                                 std::numeric_limits<double>::infinity()},
                     R"({"b":{"fps":null,"rttMs":null},"t":"stats"})"});
    cases.push_back({"ping", ClockPing{0, 1'700'000'000'000'000},
                     R"({"b":{"clientTime":1700000000000000,"id":0},"t":"ping"})"});
    cases.push_back({"pong", ClockPong{3, 1000, 5000},
                     R"({"b":{"clientTime":1000,"hostTime":5000,"id":3},"t":"pong"})"});
    cases.push_back({"empty display list", DisplayList{{}, 0},
                     R"({"b":{"current":0,"displays":[]},"t":"displays"})"});
    // `virtual` is left out for the first display because false is its default, but `primary` is
    // written even when false, as the second display shows.
    cases.push_back(
        {"display list: virtual only when true",
         DisplayList{{DisplayInfo{1, "Main", 0.0, 0.0, 2560.0, 1440.0, true, false},
                      DisplayInfo{2, "Corvane", -1280.0, 0.0, 1280.0, 800.0, false, true}},
                     2},
         R"({"b":{"current":2,"displays":[{"height":1440.0,"id":1,"name":"Main","primary":true,"width":2560.0,"x":0.0,"y":0.0},{"height":800.0,"id":2,"name":"Corvane","primary":false,"virtual":true,"width":1280.0,"x":-1280.0,"y":0.0}]},"t":"displays"})"});
    cases.push_back({"virtual display without reason", VirtualDisplayState{true, std::nullopt},
                     R"({"b":{"enabled":true},"t":"virtualDisplay"})"});
    // The quote, the backslash and the control characters below 0x20 are escaped, the line feed
    // and tab in their short form, 0x01 and 0x1F as four lower-case hex digits. 0x7F, the two
    // bytes of U+00E9 and the slash go out as they are.
    cases.push_back({"text with escapes and UTF-8", Text{"a\"b\\c\n\t\x01\x1f\x7f\xc3\xa9/"},
                     "{\"b\":{\"text\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f\xc3\xa9/\"},\"t\":\"text\"}"});
    // 0xFF never occurs in UTF-8 and the final 0xC3 lacks its second byte; each becomes EF BF BD,
    // which is U+FFFD. The literals are split because a hex escape takes in every hex digit that
    // follows, so an unsplit "\xffb" would swallow the 'b'.
    cases.push_back({"bytes that are not UTF-8 become U+FFFD", Text{"a\xff" "b\xc3"},
                     "{\"b\":{\"text\":\"a\xef\xbf\xbd" "b\xef\xbf\xbd\"},\"t\":\"text\"}"});
    cases.push_back({"clipboard", ClipboardContent{"copied"},
                     R"({"b":{"text":"copied"},"t":"clipboard"})"});
    cases.push_back({"bye", Bye{"the client closed the session"},
                     R"({"b":{"reason":"the client closed the session"},"t":"bye"})"});
    cases.push_back({"stream without region and hdr: nine keys", plain_stream(),
                     R"({"b":{"bitrate":8000000,"codec":"hevc","desktopHeight":1080.0,"desktopWidth":1920.0,"fps":60,"generation":1,"height":1080,"source":"display","width":1920},"t":"stream"})"});
    {
        // `region` sorts its own four keys, and the two optional keys take their sorted places
        // among the outer ones instead of being added at the end.
        auto stream = plain_stream();
        stream.generation = 2;
        stream.region = Region{0.25, 0.125, 0.5, 0.5};
        stream.hdr = true;
        cases.push_back({"stream with region and hdr", stream,
                         R"({"b":{"bitrate":8000000,"codec":"hevc","desktopHeight":1080.0,"desktopWidth":1920.0,"fps":60,"generation":2,"hdr":true,"height":1080,"region":{"height":0.5,"width":0.5,"x":0.25,"y":0.125},"source":"display","width":1920},"t":"stream"})"});
    }
    // An empty `features` list is left out, unlike the empty `displays` and `windows` lists, which
    // stay as `[]`.
    cases.push_back({"hello with empty features and no platform",
                     ClientHello{1, "laptop", Viewport{1280, 720, 1.0, "window"}, {"hevc"}, {}, std::nullopt},
                     R"({"b":{"codecs":["hevc"],"deviceName":"laptop","protocolVersion":1,"viewport":{"height":720,"layout":"window","scale":1.0,"width":1280}},"t":"hello"})"});
    {
        // Sorting applies to keys and not to array elements: `features` keeps "displays" before
        // "audio" as given. The nested stream follows the same rules as one sent by itself.
        HostWelcome welcome{1, "desk", plain_stream(), "inject", {"displays", "audio"}, "windows"};
        cases.push_back({"welcome with nested stream", welcome,
                         R"({"b":{"features":["displays","audio"],"hostName":"desk","inputMode":"inject","platform":"windows","protocolVersion":1,"stream":{"bitrate":8000000,"codec":"hevc","desktopHeight":1080.0,"desktopWidth":1920.0,"fps":60,"generation":1,"height":1080,"source":"display","width":1920}},"t":"welcome"})"});
    }
    cases.push_back({"quality with scale only", StreamQuality{std::nullopt, 0.5},
                     R"({"b":{"scale":0.5},"t":"quality"})"});
    cases.push_back({"window list: absent and false fields left out",
                     WindowList{{WindowInfo{5, "Notes", "notepad.exe", std::nullopt, false, false},
                                 WindowInfo{6, "Mail", "mail.exe", 2u, true, true}}},
                     R"({"b":{"windows":[{"app":"notepad.exe","id":5,"title":"Notes"},{"app":"mail.exe","display":2,"focused":true,"id":6,"minimized":true,"title":"Mail"}]},"t":"windows"})"});
    cases.push_back({"empty window list", WindowList{}, R"({"b":{"windows":[]},"t":"windows"})"});
    // Width and height are left out at 0 here, and the decoder puts the 0 back; `displayPreview`
    // below writes the same zeros.
    cases.push_back({"window preview without picture and size", WindowPreview{9, 0, 0, std::nullopt},
                     R"({"b":{"id":9},"t":"windowPreview"})"});
    cases.push_back({"window preview request", WindowPreviewRequest{9, 200},
                     R"({"b":{"id":9,"maxEdge":200},"t":"previewWindow"})"});
    cases.push_back({"window action word", WindowAction{3, WindowActionKind::Close},
                     R"({"b":{"action":"close","id":3},"t":"windowAction"})"});
    // FF D8 FF splits into the six-bit values 63, 61, 35 and 63, which gives "/9j/" without
    // padding.
    cases.push_back({"display preview always has four keys",
                     DisplayPreview{1, 0, 0, {0xFF, 0xD8, 0xFF}},
                     R"({"b":{"height":0,"id":1,"jpeg":"/9j/","width":0},"t":"displayPreview"})"});
    cases.push_back({"display previews off", DisplayPreviewRequest{false, std::nullopt, std::nullopt},
                     R"({"b":{"enabled":false},"t":"displayPreviews"})"});
    cases.push_back({"display previews on", DisplayPreviewRequest{true, 640, 1000},
                     R"({"b":{"enabled":true,"intervalMs":1000,"maxWidth":640},"t":"displayPreviews"})"});
    cases.push_back({"wake with mac only", WakeInfo{"aa:bb:cc:dd:ee:ff", std::nullopt, std::nullopt},
                     R"({"b":{"mac":"aa:bb:cc:dd:ee:ff"},"t":"wake"})"});
    cases.push_back({"gamepad", GamepadChange{0, true, "Pad"},
                     R"({"b":{"connected":true,"id":0,"name":"Pad"},"t":"gamepad"})"});
    cases.push_back({"pen", PenState{100, 200, 32768, -10, 20, 359, true, true, false, false, 65535},
                     R"({"b":{"barrel":false,"contact":true,"eraser":false,"inRange":true,"index":65535,"pressure":32768,"tiltX":-10,"tiltY":20,"twist":359,"x":100,"y":200},"t":"pen"})"});
    cases.push_back({"frame rate", FrameRate{30}, R"({"b":{"fps":30},"t":"frameRate"})"});
    cases.push_back({"select display", SelectDisplay{4294967295u},
                     R"({"b":{"id":4294967295},"t":"selectDisplay"})"});
    return cases;
}

// The comparison is byte for byte, so a change in key order, spacing or number form fails even
// where the text would still decode to the same message. A failing row does not stop the rows
// after it.
TEST(ControlEncode, WritesExactBytes) {
    for (const auto& c : encode_cases()) {
        EXPECT_EQ(encode_control(c.message), c.expected) << c.name;
    }
}

struct FloatCase {
    double value;
    const char* text;
};

// The shortest digits that read back to the same double; plain for 1e-7 < |x| < 1e21 (an
// integral value keeping ".0"), with an exponent otherwise (no "+", no leading zeros).
TEST(ControlEncode, WritesFloatsInShortestForm) {
    // Neighbouring rows mark where the form changes: 1e20 is plain and 1e21 has an exponent,
    // 0.000001 is plain and 1e-7 is not. 0.30000000000000004 needs all 17 digits because 0.3 reads
    // back as a different double, while 5e-324, the smallest positive double, needs just one.
    const FloatCase cases[] = {
        {0.1, "0.1"},
        {1.0, "1.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.5, "-2.5"},
        {30.0, "30.0"},
        {1920.0, "1920.0"},
        {123.456, "123.456"},
        {100000.0, "100000.0"},
        {1e16, "10000000000000000.0"},
        {1e20, "100000000000000000000.0"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {1e21, "1e21"},
        {1.2345e25, "1.2345e25"},
        {1e300, "1e300"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.001, "0.001"},
        {0.000001, "0.000001"},
        {1.5e-5, "0.000015"},
        {1e-7, "1e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) {
        // The report is only a carrier: its other fields are absent and leave no key, so the body
        // holds the one number. Comparing text also tells -0.0 from 0.0, which are equal as
        // doubles.
        StatsReport report;
        report.fps = c.value;
        EXPECT_EQ(encode_control(report), std::string(R"({"b":{"fps":)") + c.text + R"(},"t":"stats"})")
            << c.text;
    }
}

}  // namespace
}  // namespace corvane::protocol
