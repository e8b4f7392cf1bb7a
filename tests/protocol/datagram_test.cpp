/*
 * Pins the wire format of the datagrams: one table of hand-written byte strings is encoded,
 * decoded, cut short and lengthened, and further cases probe value ranges, refused codes and
 * sequence wrap. Pen and audio datagrams have encode and decode functions of their own, tested
 * after the general pair. Multi-byte fields are big-endian, and a refused decode returns nullopt.
 * The tests share no changing state.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "corvane/protocol/datagram.hpp"
#include "protocol/hex_bytes.hpp"

namespace corvane::protocol {
namespace {

using test::Bytes;
using test::hex;
using D = InputDatagram;

// Shared by the four tests that loop over kGolden. The bytes must hold nothing spare at the end,
// because the truncation test expects a refusal once a single byte is missing.
struct Golden {
    const char* what;
    InputDatagram datagram;
    Bytes bytes;  // the shortest valid form
};

// One datagram of every input and cursor code, written out by hand from the wire layout.
const Golden kGolden[] = {
    {"pointer relative 1.0, -2.5",
     {1, D::PointerRelative{1.0f, -2.5f}},
     hex("01 0001 3F800000 C0200000")},
    {"pointer absolute right edge, top",
     {258, D::PointerAbsolute{65535, 0}},
     hex("02 0102 FFFF 0000")},
    {"scroll 0.5, -1.0 with the largest extras",
     {0xFFFF, D::Scroll{0.5f, -1.0f, 5, 3}},
     hex("03 FFFF 3F000000 BF800000 05 03")},
    {"gesture 1.5 phase 2", {7, D::Gesture{1.5f, 2}}, hex("04 0007 3FC00000 02")},
    {"wheel -120, 240", {0x1234, D::Wheel{-120, 240}}, hex("06 1234 FF88 00F0")},
    {"pointer pixel 1, -1", {3, D::PointerPixel{1, -1}}, hex("07 0003 0001 FFFF")},
    {"gamepad slot 3",
     {9, D::GamepadState{3, GamepadReport{0x1001, 255, 128, -32768, 32767, 0, -2}}},
     hex("08 0009 03 1001 FF 80 8000 7FFF 0000 FFFE")},
    {"pen sample",
     {0x0102, D::PenSample{PenSample{0x1234, 0xABCD, 0x8000, -90, 45, 359}}},
     hex("09 0102 1234 ABCD 8000 A6 2D 0167")},
    {"cursor on the display",
     {5, D::Cursor{100, 200, true, false, 0xDEADBEEF}},
     hex("10 0005 0064 00C8 01 DEADBEEF")},
    {"cursor drawn into the picture",
     {6, D::Cursor{0, 65535, false, true, 1}},
     hex("10 0006 0000 FFFF 02 00000001")},
};

TEST(Datagram, EncodesEveryCodeToItsBytes) {
    for (const auto& g : kGolden) EXPECT_EQ(encode_datagram(g.datagram), g.bytes) << g.what;
}

TEST(Datagram, DecodesTheShortestValidFormOfEveryCode) {
    for (const auto& g : kGolden) EXPECT_EQ(decode_datagram(g.bytes), g.datagram) << g.what;
}

TEST(Datagram, RefusesEveryCodeOneByteShortAndShorter) {
    for (const auto& g : kGolden) {
        for (std::size_t length = 0; length < g.bytes.size(); ++length) {
            EXPECT_EQ(decode_datagram(std::span(g.bytes).first(length)), std::nullopt)
                << g.what << ", " << length << " bytes";
        }
    }
}

// Surplus bytes are ignored rather than refused, whether one or a thousand, so a longer datagram
// still gives its listed fields.
TEST(Datagram, IgnoresBytesAfterTheListedFields) {
    for (const auto& g : kGolden) {
        EXPECT_EQ(decode_datagram(test::concat(g.bytes, hex("EE"))), g.datagram) << g.what;
        EXPECT_EQ(decode_datagram(test::concat(g.bytes, Bytes(1000, 0xAB))), g.datagram) << g.what;
    }
}

// Tries both sides of the limits, such as 5 and 6 for the first scroll extra or 3 and 4 for the
// gamepad slot. A value out of range refuses the whole datagram, unlike pen angles, which are
// brought into range.
TEST(Datagram, ChecksValueRanges) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
    };
    // A full gamepad datagram takes 16 bytes: 3 of header, 1 slot, then 2 + 1 + 1 and four times
    // 2. The full-length slot 4 case can thus fail only through its slot.
    const Case cases[] = {
        {"scroll extras 5 and 3", hex("03 0000 00000000 00000000 05 03"), true},
        {"scroll first extra 6", hex("03 0000 00000000 00000000 06 00"), false},
        {"scroll second extra 4", hex("03 0000 00000000 00000000 00 04"), false},
        {"scroll extras FF", hex("03 0000 00000000 00000000 FF FF"), false},
        {"gesture phase 0", hex("04 0000 00000000 00"), false},
        {"gesture phase 1", hex("04 0000 00000000 01"), true},
        {"gesture phase 4", hex("04 0000 00000000 04"), true},
        {"gesture phase 5", hex("04 0000 00000000 05"), false},
        {"gamepad slot 3", hex("08 0000 03 0000 00 00 0000 0000 0000 0000"), true},
        {"gamepad slot 4, full length", hex("08 0000 04 0000 00 00 0000 0000 0000 0000"), false},
        {"gamepad slot 0, 15 bytes", hex("08 0000 00 0000 00 00 0000 0000 0000 00"), false},
        {"gamepad header only", hex("08 0000"), false},
        {"gamepad slot 4, header and slot only", hex("08 0000 04"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_datagram(c.bytes).has_value(), c.accepted) << c.what;
    }
}

TEST(Datagram, ClampsPenAnglesOfTheCurrentSample) {
    // tiltX -100 (9C), tiltY 127 (7F), twist 400 (0190).
    const auto decoded = decode_datagram(hex("09 0001 0001 0002 0003 9C 7F 0190"));
    ASSERT_TRUE(decoded);
    // The tilts stop at -90 and 90, but the twist wraps round the circle: 400 - 360 = 40.
    const auto& sample = std::get<D::PenSample>(decoded->body).sample;
    EXPECT_EQ(sample, (PenSample{1, 2, 3, -90, 90, 40}));
}

// The flags are the two lowest bits of their byte. FF sets both along with six others, while FC
// clears just those two, so the other six must have no effect in either case.
TEST(Datagram, ReadsTheTwoCursorFlagsAndIgnoresTheOthers) {
    const auto decoded = decode_datagram(hex("10 0001 0002 0003 FF 00000004"));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(std::get<D::Cursor>(decoded->body), (D::Cursor{2, 3, true, true, 4}));
    const auto neither = decode_datagram(hex("10 0001 0002 0003 FC 00000004"));
    ASSERT_TRUE(neither);
    EXPECT_EQ(std::get<D::Cursor>(neither->body), (D::Cursor{2, 3, false, false, 4}));
}

TEST(Datagram, RefusesCodesThatAreNoInputDatagram) {
    // 16 is left out because it is the cursor code. 5 and 17 are the audio codes, which
    // decode_audio_datagram reads; the general decoder must refuse them.
    for (const int code : {0, 5, 10, 11, 12, 13, 14, 15, 17, 18, 0x80, 0xFF}) {
        // Twenty bytes exceed the longest form in kGolden, the 16 of the gamepad, and 01 is in
        // range as a slot or gesture phase. A refusal therefore comes from the code, not from
        // length or values.
        Bytes bytes(20, 0x01);
        bytes[0] = static_cast<std::uint8_t>(code);
        EXPECT_EQ(decode_datagram(bytes), std::nullopt) << "code " << code;
    }
}

TEST(Datagram, CarriesFloatsBitForBit) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto bytes = encode_datagram({1, D::PointerRelative{nan, -0.0f}});
    EXPECT_EQ(bytes, hex("01 0001 7FC00000 80000000"));
    const auto decoded = decode_datagram(bytes);
    ASSERT_TRUE(decoded);
    const auto& motion = std::get<D::PointerRelative>(decoded->body);
    // NaN compares unequal to itself and -0.0 equals 0.0, so plain equality would fail on the
    // first and miss a lost sign on the second.
    EXPECT_TRUE(std::isnan(motion.dx));
    EXPECT_TRUE(std::signbit(motion.dy));
}

// A candidate is newer when it lies 1 to 32767 steps ahead of the reference, counted modulo 65536:
// 10 is 16 steps ahead of 65530, while 65530 is 65520 ahead of 10. Exactly half the circle,
// 0x8000, counts as not newer.
TEST(Datagram, SequenceNewerWrapsAt65536) {
    struct Case {
        std::uint16_t candidate, reference;
        bool newer;
    };
    const Case cases[] = {
        {1, 0, true},       {0, 0, false},     {0, 1, false},
        {0, 65535, true},   {65535, 0, false}, {0x7FFF, 0, true},
        {0x8000, 0, false}, {10, 65530, true}, {65530, 10, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_newer_sequence(c.candidate, c.reference), c.newer)
            << c.candidate << " vs " << c.reference;
    }
}

// Covers three shapes: 13 bytes without history, 15 with a pen sequence but no earlier samples,
// and 10 more for each earlier sample, here 35.
TEST(DatagramPen, EncodesWithAndWithoutHistory) {
    const PenSample current{0x0102, 0x0304, 0x0506, -1, 2, 3};
    const PenSample older{0x1112, 0x1314, 0x1516, 90, -90, 0};
    const PenSample oldest{0, 0, 0, 0, 0, 359};

    EXPECT_EQ(encode_pen_datagram({.sequence = 0xABCD, .sample = current}),
              hex("09 ABCD 0102 0304 0506 FF 02 0003"));
    EXPECT_EQ(encode_pen_datagram({.sequence = 1,
                                   .sample = current,
                                   .has_history = true,
                                   .pen_sequence = 0x0203,
                                   .history = {}}),
              hex("09 0001 0102 0304 0506 FF 02 0003 0203"));
    EXPECT_EQ(encode_pen_datagram({.sequence = 1,
                                   .sample = current,
                                   .has_history = true,
                                   .pen_sequence = 0x0203,
                                   .history = {older, oldest}}),
              hex("09 0001 0102 0304 0506 FF 02 0003 0203"
                  "1112 1314 1516 5A A6 0000"
                  "0000 0000 0000 00 00 0167"));
}

// The history carries no count, so the number of samples follows from the length: (length - 15) /
// 10, rounded down. A length of 34 leaves 19 bytes, which is one sample and 9 ignored bytes; 14
// leaves half a pen sequence, read as no history.
TEST(DatagramPen, ReadsAsManyWholeHistorySamplesAsFit) {
    const Bytes head = hex("09 0007 0001 0002 0003 04 05 0006");
    const Bytes sample = hex("0011 0012 0013 14 15 0016");
    struct Case {
        std::size_t length;
        bool has_history;
        std::size_t samples;
    };
    const Case cases[] = {{13, false, 0}, {14, false, 0}, {15, true, 0}, {24, true, 0},
                          {25, true, 1},  {34, true, 1},  {35, true, 2}, {85, true, 7}};
    for (const auto& c : cases) {
        // The buffer grows from 15 bytes in steps of 10 to 105, so the resize below cuts and does
        // not pad.
        Bytes bytes = test::concat(head, hex("0102"));
        while (bytes.size() < 100) bytes = test::concat(bytes, sample);
        bytes.resize(c.length);
        const auto decoded = decode_pen_datagram(bytes);
        ASSERT_TRUE(decoded) << c.length;
        EXPECT_EQ(decoded->sequence, 7);
        EXPECT_EQ(decoded->sample, (PenSample{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(decoded->has_history, c.has_history) << c.length;
        EXPECT_EQ(decoded->pen_sequence, c.has_history ? 0x0102 : 0) << c.length;
        ASSERT_EQ(decoded->history.size(), c.samples) << c.length;
        for (const auto& s : decoded->history) EXPECT_EQ(s, (PenSample{17, 18, 19, 20, 21, 22}));
    }
}

// Earlier samples are limited like the current one: 80 is -128 and becomes -90, 7F is 127 and
// becomes 90, and 65535 - 182 * 360 leaves a twist of 15.
TEST(DatagramPen, ClampsEveryHistorySample) {
    const auto decoded = decode_pen_datagram(
        hex("09 0000 0000 0000 0000 00 00 0000 0000 0000 0000 0000 80 7F FFFF"));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->history.size(), 1u);
    EXPECT_EQ(decoded->history[0], (PenSample{0, 0, 0, -90, 90, 15}));
}

TEST(DatagramPen, RefusesOtherCodesAndShortDatagrams) {
    EXPECT_EQ(decode_pen_datagram(hex("09 0000 0000 0000 0000 00 00 00")), std::nullopt);
    EXPECT_EQ(decode_pen_datagram(hex("01 0000 0000 0000 0000 00 00 0000 0000")), std::nullopt);
    EXPECT_EQ(decode_pen_datagram({}), std::nullopt);
}

// The flag picks the code, 05 for true and 11 for false. The packet runs to the end of the
// datagram, with no length of its own.
TEST(DatagramAudio, EncodesBothDirections) {
    EXPECT_EQ(encode_audio_datagram({true, 0x0102, 1, hex("AA BB")}), hex("05 0102 01 AA BB"));
    EXPECT_EQ(encode_audio_datagram({false, 0xFFFE, 2, hex("CC")}), hex("11 FFFE 02 CC"));
}

// The head takes 4 bytes, channels must be 1 or 2, and the packet must hold 1 to 1000 bytes; a
// bare head is refused because its packet would be empty.
TEST(DatagramAudio, DecodesOnlyValidHeadsAndPacketSizes) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool accepted;
    };
    const auto with_packet = [](std::size_t size) {
        return test::concat(hex("11 0001 02"), Bytes(size, 7));
    };
    const Case cases[] = {
        {"head only", hex("05 0001 01"), false},
        {"one-byte microphone packet", hex("05 0001 01 AA"), true},
        {"host sound", hex("11 0001 02 AA"), true},
        {"no channels", hex("05 0001 00 AA"), false},
        {"three channels", hex("05 0001 03 AA"), false},
        {"pen code", hex("09 0001 01 AA"), false},
        {"code 0", hex("00 0001 01 AA"), false},
        {"1000-byte packet", with_packet(1000), true},
        {"1001-byte packet", with_packet(1001), false},
        {"shorter than a header", hex("05 00"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_audio_datagram(c.bytes).has_value(), c.accepted) << c.what;
    }
    const auto mic = decode_audio_datagram(hex("05 0102 01 AA BB"));
    ASSERT_TRUE(mic);
    EXPECT_EQ(*mic, (AudioDatagram{true, 0x0102, 1, hex("AA BB")}));
    const auto sound = decode_audio_datagram(hex("11 0304 02 CC"));
    ASSERT_TRUE(sound);
    EXPECT_EQ(*sound, (AudioDatagram{false, 0x0304, 2, hex("CC")}));
}

// Positions and pressure are fractions of 65535, so 0.25 gives 16383.75 and becomes 16384. Tilts
// are rounded and held within -90 to 90. The twist ends as a whole degree from 0 to 359: -30
// becomes 330, and 359.6 rounds to 360, which must turn into 0.
TEST(DatagramPenSample, FillsFromFractionsAndAngles) {
    struct Case {
        const char* what;
        double x, y, pressure, tilt_x, tilt_y, twist;
        PenSample expected;
    };
    // NaN has no nearest limit and becomes 0, whereas an infinity goes to the limit on its side:
    // inf gives 65535 for y, -inf gives 0 for pressure and -90 for tilt.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"edges", 0, 1, 1, -90, 90, 0, {0, 65535, 65535, -90, 90, 0}},
        {"half rounds away from zero",
         0.5,
         0.25,
         0.5,
         12.5,
         -12.5,
         359.4,
         {32768, 16384, 32768, 13, -13, 359}},
        {"out of range clamps", -0.1, 1.5, 2, -120, 95.4, 400, {0, 65535, 65535, -90, 90, 40}},
        {"negative twist wraps", 0, 0, 0, 0, 0, -30, {0, 0, 0, 0, 0, 330}},
        {"twist rounding to 360 becomes 0", 0, 0, 0, 0, 0, 359.6, {0, 0, 0, 0, 0, 0}},
        {"tiny negative twist becomes 0", 0, 0, 0, 0, 0, -1e-12, {0, 0, 0, 0, 0, 0}},
        {"whole turns", 0, 0, 0, 0, 0, 720, {0, 0, 0, 0, 0, 0}},
        {"not numbers", nan, inf, -inf, nan, -inf, nan, {0, 65535, 0, 0, -90, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(make_pen_sample(c.x, c.y, c.pressure, c.tilt_x, c.tilt_y, c.twist), c.expected)
            << c.what;
    }
}

TEST(DatagramPenSample, DisplayUnitsRoundHalfAwayAndClamp) {
    EXPECT_EQ(display_units(0.0), 0);
    EXPECT_EQ(display_units(1.0), 65535);
    EXPECT_EQ(display_units(0.5), 32768);  // 32767.5
    EXPECT_EQ(display_units(100.4 / 65535), 100);
    EXPECT_EQ(display_units(-0.001), 0);
    EXPECT_EQ(display_units(1.001), 65535);
    // NaN needs a rule of its own: it fails both comparisons of a clamp, and converting it to an
    // integer is undefined.
    EXPECT_EQ(display_units(std::numeric_limits<double>::quiet_NaN()), 0);
}

}  // namespace
}  // namespace corvane::protocol
