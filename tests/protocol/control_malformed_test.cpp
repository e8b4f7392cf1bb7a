// What the decoder refuses, with the exact description of each fault.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/protocol/control_codec.hpp"

namespace corvane::protocol {
namespace {

// Pins the exact error text the control decoder gives for input it refuses. Cases sit in tables of
// name, input and expected description, and one helper decodes each input and compares the error's
// kind, detail and full message. Faults in the envelope (the kind under "t", the body under "b")
// carry a line and column, while faults inside a body do not. Unknown kinds are a separate error
// and are tested on their own. Many inputs hold two faults at once, so the tables also fix which
// one is reported first.
struct MalformedCase {
    const char* name;
    // A std::string and not a C string, because an input may hold a NUL byte. The case "NUL after
    // the envelope" passes an explicit length of 17, that is 16 characters of JSON and the NUL.
    // Built from a plain literal it would end at 16 and be a valid message.
    std::string input;
    // Only the part after the common prefix "malformed control message: ", which the helper adds
    // when it checks the full message. For envelope faults it includes the trailing "at line L
    // column C".
    std::string description;  // of the Malformed error
};

// Runs a table through the decoder and names the failing case in the output. A wrong kind or text
// is recorded and the loop goes on, so one run shows the mismatches of a whole table. An input
// that decodes successfully ends the helper at once and the cases after it are not tried. The
// return type has to stay void, because the fatal ASSERT macros of GoogleTest leave the function
// with a plain return.
void expect_malformed(const std::vector<MalformedCase>& cases) {
    for (const auto& c : cases) {
        const auto decoded = decode_control(c.input);
        // Has to be fatal: the lines below read error(), which is there only when decoding failed.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        // Separates a malformed message from an unknown kind, which is also a ControlError but has
        // a different Kind.
        EXPECT_EQ(decoded.error().kind(), ControlError::Kind::Malformed) << c.name;
        // Compares the whole string, so the wording, the backticks around names and values, and
        // the name of the expected type are all part of what is fixed. A struct renamed in these
        // texts, or a number printed in another form, fails here.
        EXPECT_EQ(decoded.error().detail(), c.description) << c.name;
        // The full message is the detail behind a fixed prefix, so a caller can show message()
        // alone without losing the description.
        EXPECT_EQ(decoded.error().message(), "malformed control message: " + c.description)
            << c.name;
    }
}

// The pen keys apart from "x", "y" and "index", without braces, so that a case can put a position
// in front and close with "}}". Having them all valid leaves the position as the only possible
// fault. That matters because a pen body is read in stages: "inRange", "contact", "eraser" and
// "barrel" first, then "pressure", the tilts and "twist", and the position last. With "inRange"
// missing and "x" at -1 the report is the missing "inRange"; with "pressure", "x" and "y" all
// missing it is "pressure".
const std::string kPenRest =
    R"("pressure":1,"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false)";

// An envelope that is well formed but names no known kind gets its own error, which carries the
// name as it was received. A caller can therefore tell a kind it doesn't know from a damaged
// message. The message, the fmt output and the converted error must all read the same.
TEST(ControlMalformed, UnknownKindCarriesTheName) {
    // "Hello" differs from the real kind "hello" only in case, which shows that the decoder
    // neither folds case nor changes the name it reports.
    const auto decoded = decode_control(R"({"t":"Hello","b":{}})");
    ASSERT_FALSE(decoded.has_value());
    // Equality covers the carried name as well as the kind of error, so this fails if the name is
    // lost or altered.
    EXPECT_EQ(decoded.error(), ControlError::unknown_kind("Hello"));
    EXPECT_EQ(decoded.error().message(), "unknown control message Hello");
    // Formatting through fmt has to give the same text as message(), so log lines and displayed
    // errors agree.
    EXPECT_EQ(fmt::format("{}", decoded.error()), "unknown control message Hello");
    // The conversion to the general error type must keep the text without adding a prefix.
    EXPECT_EQ(decoded.error().to_error().message(), "unknown control message Hello");

    // The body of an unknown kind is not read.
    const auto unread = decode_control(R"(["zoom",{"anything":[1,2,3]}])");
    // The envelope here is in its array form, kind first and body second. Both forms must lead to
    // the same unknown kind error.
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error(), ControlError::unknown_kind("zoom"));
}

// Gives depth opening brackets followed by as many closing ones, so 2 gives "[[]]". The depth must
// not be negative, since the cast to size_t would turn it into a huge length. The cases use 127,
// because the envelope's own object is the first level and the arrays bring the total to the
// refused 128.
std::string nested_array_text(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Faults of the envelope text are described by the JSON reader with their line and column.
TEST(ControlMalformed, EnvelopeFaultsNameTheirPlace) {
    // Columns count bytes from 1 and start again on each line; empty input gives column 0. A fault
    // is placed where the reader noticed it. In {"t":5,"b":{}} the number is at column 6 but
    // column 7 is reported, since the comma after it ends the number. An object in the wrong place
    // is reported at its opening brace, a repeated key at its closing quote. In the first nesting
    // case 20 characters come before the arrays, so the 127th bracket is at column 147. Depth
    // counts under an ignored key too.
    expect_malformed({
        {"empty input", "", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
        {"not JSON", "not json", "syntax error while parsing value - invalid literal at line 1 column 2"},
        {"text after the envelope", R"({"t":"keyframe"}x)", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 17"},
        {"second envelope", R"({"t":"keyframe"} {"t":"keyframe"})", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 18"},
        {"unterminated", R"({"t":"keyframe")", "syntax error while parsing object - unexpected end of input; expected '}' at line 1 column 15"},
        {"kind that is a number", R"({"t":5,"b":{}})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        {"kind that is an object", R"({"b":{},"t":{}})", "invalid type: map, expected a string at line 1 column 13"},
        {"repeated kind", R"({"t":"bye","t":"bye","b":{"reason":"a"}})", "duplicate field `t` at line 1 column 14"},
        {"repeated body", R"({"b":{},"b":{},"t":"keyframe"})", "duplicate field `b` at line 1 column 11"},
        {"repeated body after kind", "{\"t\":\"keyframe\",\n\"b\":1,\n\"b\":2}", "duplicate field `b` at line 3 column 3"},
        {"missing kind", R"({"b":{}})", "missing field `t` at line 1 column 8"},
        {"envelope a string", R"("keyframe")", "invalid type: string \"keyframe\", expected struct Envelope at line 1 column 10"},
        {"envelope a number", "5", "invalid type: integer `5`, expected struct Envelope at line 1 column 1"},
        {"envelope null", "null", "invalid type: null, expected struct Envelope at line 1 column 4"},
        {"empty array", "[]", "invalid length 0, expected struct Envelope with 2 elements at line 1 column 2"},
        {"array of three", R"(["keyframe",{},3])", "invalid length 3, expected fewer elements in array at line 1 column 17"},
        {"array kind not a string", R"([5,{}])", "invalid type: integer `5`, expected a string at line 1 column 3"},
        {"array kind an object", R"([{},{}])", "invalid type: map, expected a string at line 1 column 2"},
        {"nesting 128 deep", R"({"t":"keyframe","b":)" + nested_array_text(127) + "}", "recursion limit exceeded at line 1 column 147"},
        {"nesting 128 deep in a skipped key", R"({"x":)" + nested_array_text(127) + R"(,"t":"keyframe"})", "recursion limit exceeded at line 1 column 132"},
        {"byte order mark", "\xEF\xBB\xBF{\"t\":\"keyframe\"}", "unexpected byte order mark at line 1 column 1"},
        {"bytes that are not UTF-8", "{\"t\":\"keyframe\",\"b\":\"\xFF\"}", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 22"},
        {"unpaired surrogate", R"({"t":"text","b":{"text":"\ud800"}})", "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 32"},
        {"control character in a string", "{\"t\":\"text\",\"b\":{\"text\":\"a\tb\"}}", "syntax error while parsing value - invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t at line 1 column 27"},
        {"number out of range", R"({"t":"stats","b":{"fps":1e400}})", "number overflow parsing '1e400' at line 1 column 29"},
        {"leading zero", R"({"t":"stats","b":{"fps":01}})", "syntax error while parsing object - unexpected number literal; expected '}' at line 1 column 26"},
        {"comment", R"({"t":"keyframe"/*x*/})", "syntax error while parsing object - invalid literal; expected '}' at line 1 column 16"},
        {"single quotes", R"({'t':'keyframe'})", "syntax error while parsing object key - invalid literal; expected string literal at line 1 column 2"},
        {"trailing comma", R"({"t":"keyframe",})", "syntax error while parsing object key - unexpected '}'; expected string literal at line 1 column 17"},
        {"NUL after the envelope", std::string("{\"t\":\"keyframe\"}\0", 17), "unexpected NUL byte; expected end of input at line 1 column 17"},
        {"form feed is not white space", "{\"t\":\"keyframe\"}\f", "syntax error while parsing value - invalid literal; expected end of input at line 1 column 17"},
        {"second line", "{\"t\":\"keyframe\",\n  \"b\": tru}", "syntax error while parsing value - invalid literal at line 2 column 11"},
    });
}

// The order of checks decides which fault is named. In object form the keys present are read in
// byte order, and missing fields are looked for afterwards: with "usage" 1.5 and "down" "x",
// "down" is reported, while "usage" 1.5 alone is reported ahead of the missing "down". In array
// form the elements are read in declaration order and surplus length is checked last, so
// [1,"x",1,2] reports the string and [1,true,1,2] reports length 4. Too few elements name the
// struct and its full count, optional fields included; too many do not.
TEST(ControlMalformed, BodyFaultsUseTheirTemplates) {
    // A number with a fraction or exponent is a floating point value even when whole, so 1.0 and
    // 1e3 are wrong types for an integer field, while 4294967296 is an integer outside u32.
    // Integers beyond 64 bits also turn into floats. A missing body reads as null. An enumeration
    // word may also be a map with one entry whose value is null. For base64 the length must be a
    // multiple of four, checked before the symbols. In "QR==" the R is 17, binary 010001, and its
    // last four bits are unused but not zero, so it is refused.
    expect_malformed({
        // Integers.
        {"fraction for an integer", R"({"t":"selectDisplay","b":{"id":1.0}})",
         "invalid type: floating point `1.0`, expected u32"},
        {"exponent for an integer", R"({"t":"selectDisplay","b":{"id":1e3}})",
         "invalid type: floating point `1000.0`, expected u32"},
        {"u32 out of range", R"({"t":"selectDisplay","b":{"id":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {"negative u32", R"({"t":"selectDisplay","b":{"id":-1}})",
         "invalid value: integer `-1`, expected u32"},
        {"negative u64", R"({"t":"selectWindow","b":{"id":-1}})",
         "invalid value: integer `-1`, expected u64"},
        {"integer beyond 64 bits is a float", R"({"t":"selectWindow","b":{"id":18446744073709551616}})",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {"i64 above its range", R"({"t":"key","b":{"usage":9223372036854775808,"down":true,"modifiers":0}})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"i64 below its range", R"({"t":"key","b":{"usage":-9223372036854775809,"down":true,"modifiers":0}})",
         "invalid type: floating point `-9223372036854776000.0`, expected i64"},
        {"modifiers beyond u32", R"({"t":"key","b":{"usage":4,"down":true,"modifiers":4294967296}})",
         "invalid value: integer `4294967296`, expected u32"},
        {"phase beyond u8", R"({"t":"gesture","b":{"kind":"zoom","value":1,"phase":256}})",
         "invalid value: integer `256`, expected u8"},
        {"phase as float", R"({"t":"gesture","b":{"kind":"zoom","value":1,"phase":1.0}})",
         "invalid type: floating point `1.0`, expected u8"},
        {"gamepad id 256", R"({"t":"gamepad","b":{"id":256,"connected":true}})",
         "invalid value: integer `256`, expected u8"},
        {"gamepad id -1", R"({"t":"gamepad","b":{"id":-1,"connected":true}})",
         "invalid value: integer `-1`, expected u8"},
        {"tilt below i8", R"({"t":"pen","b":{"x":1,"y":1,"pressure":1,"tiltX":-129,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false}})",
         "invalid value: integer `-129`, expected i8"},
        {"tilt as float", R"({"t":"pen","b":{"tiltX":1.0,"x":1,"y":1,"pressure":1,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false}})",
         "invalid type: floating point `1.0`, expected i8"},
        {"x beyond u16", R"({"t":"pen","b":{"x":65536,"y":1,)" + kPenRest + "}}",
         "invalid value: integer `65536`, expected u16"},
        {"width as float", R"({"t":"viewport","b":{"width":1920.0,"height":1080,"scale":1,"layout":"window"}})",
         "invalid type: floating point `1920.0`, expected i64"},
        {"clientTime as float", R"({"t":"ping","b":{"id":0,"clientTime":5.0}})",
         "invalid type: floating point `5.0`, expected i64"},
        {"framesDropped as float", R"({"t":"stats","b":{"framesDropped":2.5}})",
         "invalid type: floating point `2.5`, expected i64"},
        // Other types.
        {"float field given a string", R"({"t":"region","b":{"x":"0","y":0,"width":1,"height":1}})",
         "invalid type: string \"0\", expected f64"},
        {"required float written as null", R"({"t":"region","b":{"height":null,"width":0.5,"x":0,"y":0}})",
         "invalid type: null, expected f64"},
        {"bool field given a number", R"({"t":"videoPaused","b":{"paused":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {"string field given null", R"({"t":"text","b":{"text":null}})",
         "invalid type: null, expected a string"},
        {"mac null", R"({"t":"wake","b":{"mac":null}})", "invalid type: null, expected a string"},
        {"platform 7", R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","viewport":[1,1,1,"w"],"codecs":[],"platform":7}})",
         "invalid type: integer `7`, expected a string"},
        {"features null", R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","viewport":[1,1,1,"w"],"codecs":[],"features":null}})",
         "invalid type: null, expected a sequence"},
        {"codecs element not a string", R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","viewport":[1,1,1,"w"],"codecs":["hevc",5]}})",
         "invalid type: integer `5`, expected a string"},
        {"hdr null", R"({"t":"stream","b":["hevc",1,1,1,1,"display",1,1,1,null,null]})",
         "invalid type: null, expected a boolean"},
        {"focused null", R"({"t":"windows","b":{"windows":[{"id":1,"title":"","app":"","focused":null}]}})",
         "invalid type: null, expected a boolean"},
        {"windows null", R"({"t":"windows","b":{"windows":null}})",
         "invalid type: null, expected a sequence"},
        {"displays null", R"({"t":"displays","b":{"current":0,"displays":null}})",
         "invalid type: null, expected a sequence"},
        {"displays as a map", R"({"t":"displays","b":{"current":0,"displays":{}}})",
         "invalid type: map, expected a sequence"},
        {"virtual null", R"({"t":"displays","b":{"current":0,"displays":[{"id":1,"name":"","x":0,"y":0,"width":1,"height":1,"primary":true,"virtual":null}]}})",
         "invalid type: null, expected a boolean"},
        {"enabled null", R"({"t":"virtualDisplay","b":{"enabled":null}})",
         "invalid type: null, expected a boolean"},
        {"window preview width null", R"({"t":"windowPreview","b":{"id":1,"width":null}})",
         "invalid type: null, expected i64"},
        // Body forms.
        {"body as a string", R"({"t":"cursor","b":"x"})",
         "invalid type: string \"x\", expected struct CursorShape"},
        {"body missing", R"({"t":"displays"})", "invalid type: null, expected struct DisplayList"},
        {"body as a number", R"({"t":"bye","b":1.5})", "invalid type: floating point `1.5`, expected struct ByeBody"},
        {"body as a bool", R"({"t":"hdr","b":true})", "invalid type: boolean `true`, expected struct EnabledBody"},
        {"pen as an array", R"({"t":"pen","b":[1,2,3,0,0,0,true,true,false,false]})",
         "invalid type: sequence, expected struct PenState"},
        {"nested body of the wrong type", R"({"t":"hello","b":{"protocolVersion":1,"deviceName":"d","viewport":"big","codecs":[]}})",
         "invalid type: string \"big\", expected struct Viewport"},
        {"long string shown in part", R"({"t":"cursor","b":")" + std::string(100, 'x') + R"("})",
         "invalid type: string \"" + std::string(64, 'x') + "\"..., expected struct CursorShape"},
        // Array form lengths.
        {"one-field body from []", R"({"t":"bye","b":[]})",
         "invalid length 0, expected struct ByeBody with 1 element"},
        {"frameRate from [1,2]", R"({"t":"frameRate","b":[1,2]})",
         "invalid length 2, expected fewer elements in array"},
        {"empty frameRate", R"({"t":"frameRate","b":[]})",
         "invalid length 0, expected struct FpsBody with 1 element"},
        {"text from []", R"({"t":"text","b":[]})",
         "invalid length 0, expected struct TextBody with 1 element"},
        {"clipboard from []", R"({"t":"clipboard","b":[]})",
         "invalid length 0, expected struct ClipboardContent with 1 element"},
        {"enabled from []", R"({"t":"dataSaver","b":[]})",
         "invalid length 0, expected struct EnabledBody with 1 element"},
        {"stream of eight", R"({"t":"stream","b":["hevc",1,1,1,1,"display",1,1]})",
         "invalid length 8, expected struct StreamDescription with 11 elements"},
        {"window info of two", R"({"t":"windows","b":[[[1,"T"]]]})",
         "invalid length 2, expected struct WindowInfo with 6 elements"},
        {"window info of seven", R"({"t":"windows","b":[[[1,"T","a",null,false,false,1]]]})",
         "invalid length 7, expected fewer elements in array"},
        {"display previews from []", R"({"t":"displayPreviews","b":[]})",
         "invalid length 0, expected struct DisplayPreviewRequest with 3 elements"},
        {"cursor of four", R"({"t":"cursor","b":[1,2,3,4]})",
         "invalid length 4, expected struct CursorShape with 6 elements"},
        {"stats of seven", R"({"t":"stats","b":[1,2,3,4,5,6,7]})",
         "invalid length 7, expected fewer elements in array"},
        {"display info of six", R"({"t":"displays","b":[[[1,"A",0,0,10,10]],1]})",
         "invalid length 6, expected struct DisplayInfo with 8 elements"},
        {"virtual display from []", R"({"t":"virtualDisplay","b":[]})",
         "invalid length 0, expected struct VirtualDisplayState with 2 elements"},
        {"hello of three", R"({"t":"hello","b":[1,"d",[1,1,1,"w"]]})",
         "invalid length 3, expected struct ClientHello with 6 elements"},
        {"welcome of two", R"({"t":"welcome","b":[1,"h"]})",
         "invalid length 2, expected struct HostWelcome with 6 elements"},
        {"region of three", R"({"t":"region","b":[0,0,1]})",
         "invalid length 3, expected struct Region with 4 elements"},
        {"paused from []", R"({"t":"videoPaused","b":[]})",
         "invalid length 0, expected struct PausedBody with 1 element"},
        {"focus from []", R"({"t":"textFocus","b":[]})",
         "invalid length 0, expected struct FocusBody with 1 element"},
        {"select from []", R"({"t":"selectDisplay","b":[]})",
         "invalid length 0, expected struct SelectBody with 1 element"},
        {"window body from []", R"({"t":"selectWindow","b":[]})",
         "invalid length 0, expected struct WindowBody with 1 element"},
        {"window list from []", R"({"t":"windows","b":[]})",
         "invalid length 0, expected struct WindowList with 1 element"},
        {"preview request from []", R"({"t":"previewWindow","b":[]})",
         "invalid length 0, expected struct WindowPreviewRequest with 2 elements"},
        {"window preview from []", R"({"t":"windowPreview","b":[]})",
         "invalid length 0, expected struct WindowPreview with 4 elements"},
        {"window action of one", R"({"t":"windowAction","b":[1]})",
         "invalid length 1, expected struct WindowAction with 2 elements"},
        {"display preview of three", R"({"t":"displayPreview","b":[1,2,3]})",
         "invalid length 3, expected struct DisplayPreview with 4 elements"},
        {"wake from []", R"({"t":"wake","b":[]})",
         "invalid length 0, expected struct WakeInfo with 3 elements"},
        {"gamepad of one", R"({"t":"gamepad","b":[1]})",
         "invalid length 1, expected struct GamepadChange with 3 elements"},
        {"viewport of three", R"({"t":"viewport","b":[1,1,1]})",
         "invalid length 3, expected struct Viewport with 4 elements"},
        {"button of three", R"({"t":"button","b":["left",true,1]})",
         "invalid length 3, expected struct MouseButtonEvent with 4 elements"},
        {"key of two", R"({"t":"key","b":[4,true]})",
         "invalid length 2, expected struct KeyEvent with 3 elements"},
        {"gesture of two", R"({"t":"gesture","b":["zoom",1]})",
         "invalid length 2, expected struct GestureEvent with 3 elements"},
        {"ping of one", R"({"t":"ping","b":[1]})",
         "invalid length 1, expected struct ClockPing with 2 elements"},
        {"pong of two", R"({"t":"pong","b":[1,2]})",
         "invalid length 2, expected struct ClockPong with 3 elements"},
        {"display list of one", R"({"t":"displays","b":[[]]})",
         "invalid length 1, expected struct DisplayList with 2 elements"},
        // Missing fields.
        {"missing field", R"({"t":"key","b":{"usage":1,"down":true}})", "missing field `modifiers`"},
        {"first missing in declaration order", R"({"t":"pong","b":{"id":1}})",
         "missing field `clientTime`"},
        {"ping without clientTime", R"({"t":"ping","b":{"id":0}})", "missing field `clientTime`"},
        {"key differing in case names no field", R"({"t":"bye","b":{"Reason":"x"}})",
         "missing field `reason`"},
        {"display preview without jpeg", R"({"t":"displayPreview","b":{"id":1,"width":2,"height":3}})",
         "missing field `jpeg`"},
        {"required one of an element", R"({"t":"windows","b":{"windows":[{"id":1,"title":"T"}]}})",
         "missing field `app`"},
        // Order of faults.
        {"object form: first key in byte order", R"({"t":"key","b":{"usage":1.5,"down":"x","modifiers":1}})",
         "invalid type: string \"x\", expected a boolean"},
        {"object form: bad value before missing field", R"({"t":"key","b":{"usage":1.5}})",
         "invalid type: floating point `1.5`, expected i64"},
        {"array form: first element", R"({"t":"key","b":[1.5,"x",1]})",
         "invalid type: floating point `1.5`, expected i64"},
        {"array form: element fault before length", R"({"t":"key","b":[1,"x",1,2]})",
         "invalid type: string \"x\", expected a boolean"},
        {"array form: length after good elements", R"({"t":"key","b":[1,true,1,2]})",
         "invalid length 4, expected fewer elements in array"},
        // Pen stages.
        {"pen missing x", R"({"t":"pen","b":{"y":1,)" + kPenRest + "}}", "missing field `x`"},
        {"pen missing y", R"({"t":"pen","b":{"x":1,)" + kPenRest + "}}", "missing field `y`"},
        {"pen: own keys checked first", R"({"t":"pen","b":{"y":1,"pressure":1,"tiltX":0,"tiltY":0,"twist":0,"contact":true,"eraser":false,"barrel":false}})",
         "missing field `inRange`"},
        {"pen: own keys in their order", R"({"t":"pen","b":{"x":1,"y":1,"pressure":1,"tiltX":0,"tiltY":0,"twist":0,"eraser":false}})",
         "missing field `inRange`"},
        {"pen: barrel last of own keys", R"({"t":"pen","b":{"x":1,"y":1,"pressure":1,"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false}})",
         "missing field `barrel`"},
        {"pen: pressure before position", R"({"t":"pen","b":{"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false}})",
         "missing field `pressure`"},
        {"pen: twist last of the second stage", R"({"t":"pen","b":{"pressure":1,"tiltX":0,"tiltY":0,"inRange":true,"contact":true,"eraser":false,"barrel":false}})",
         "missing field `twist`"},
        {"pen: own key's type before a missing own key", R"({"t":"pen","b":{"barrel":1}})",
         "invalid type: integer `1`, expected a boolean"},
        {"pen: own keys read before sample values", R"({"t":"pen","b":{"x":-1,"y":1,"pressure":1,"tiltX":0,"tiltY":0,"twist":0,"contact":true,"eraser":false,"barrel":false}})",
         "missing field `inRange`"},
        {"pen: second stage read before position", R"({"t":"pen","b":{"x":-1,"y":1,"pressure":-1,"tiltX":0,"tiltY":0,"twist":0,"inRange":true,"contact":true,"eraser":false,"barrel":false}})",
         "invalid value: integer `-1`, expected u16"},
        {"pen index as a bool", R"({"t":"pen","b":{"x":1,"y":1,)" + kPenRest + R"(,"index":true}})",
         "invalid type: boolean `true`, expected u16"},
        // Enumerations.
        {"word in the wrong case", R"({"t":"button","b":{"button":"Back","down":true,"clickCount":1,"modifiers":0}})",
         "unknown variant `Back`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
        {"word as a number", R"({"t":"button","b":{"button":4,"down":true,"clickCount":1,"modifiers":0}})",
         "invalid type: integer `4`, expected string or map"},
        {"word map with no entry", R"({"t":"button","b":{"button":{},"down":true,"clickCount":1,"modifiers":0}})",
         "invalid value: map, expected map with a single key"},
        {"word map with two entries", R"({"t":"button","b":{"button":{"back":null,"left":null},"down":true,"clickCount":1,"modifiers":0}})",
         "invalid value: map, expected map with a single key"},
        {"word map whose value is not null", R"({"t":"windowAction","b":{"id":1,"action":{"close":1}}})",
         "invalid type: integer `1`, expected null"},
        {"unknown action", R"({"t":"windowAction","b":{"id":1,"action":"Close"}})",
         "unknown variant `Close`, expected `minimize` or `close`"},
        {"unknown gesture", R"({"t":"gesture","b":["pinch",1,1]})",
         "unknown variant `pinch`, expected one of `zoom`, `rotate`, `swipeHorizontal`, `swipeVertical`"},
        {"action as a number", R"({"t":"windowAction","b":{"id":1,"action":1}})",
         "invalid type: integer `1`, expected string or map"},
        {"action null", R"({"t":"windowAction","b":{"id":1,"action":null}})",
         "invalid type: null, expected string or map"},
        // Base64.
        {"png of a wrong length", R"({"t":"cursor","b":[1,1,1,0,0,"abc"]})", "invalid base64 length 3"},
        {"png with a stray character", R"({"t":"cursor","b":[1,1,1,0,0,"ab!="]})",
         "invalid base64 symbol '!' at offset 2"},
        {"png with base64url characters", R"({"t":"cursor","b":[1,1,1,0,0,"ab-_"]})",
         "invalid base64 symbol '-' at offset 2"},
        {"png without padding", R"({"t":"cursor","b":[1,1,1,0,0,"QQ"]})", "invalid base64 length 2"},
        {"png with too much padding", R"({"t":"cursor","b":[1,1,1,0,0,"Q==="]})",
         "invalid base64 symbol '=' at offset 1"},
        {"png with padding inside", R"({"t":"cursor","b":[1,1,1,0,0,"QQ==QQ=="]})",
         "invalid base64 symbol '=' at offset 2"},
        {"png with non-zero trailing bits", R"({"t":"cursor","b":[1,1,1,0,0,"QR=="]})",
         "invalid base64 last symbol 'R' at offset 1: its unused bits are not zero"},
        {"png as a number", R"({"t":"cursor","b":[1,1,1,0,0,5]})",
         "invalid type: integer `5`, expected base64 text"},
        {"required jpeg null", R"({"t":"displayPreview","b":{"id":1,"width":2,"height":3,"jpeg":null}})",
         "invalid type: null, expected base64 text"},
        {"window preview jpeg with a blank", R"({"t":"windowPreview","b":{"id":1,"jpeg":"QQ ="}})",
         "invalid base64 symbol ' ' at offset 2"},
    });
}

}  // namespace
}  // namespace corvane::protocol
