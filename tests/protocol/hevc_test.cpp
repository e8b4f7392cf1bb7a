/*
 * Covers the path of an HEVC frame from Annex B to a length-prefixed form and back. split_annexb
 * cuts a stream into views, split_encoded_frame sorts the units into parameter sets and a payload
 * with 4-byte lengths, and frame_to_annexb writes both out again with start codes. The last test
 * chains the two directions, and the access unit delimiter is what the round trip leaves out.
 */
#include <gtest/gtest.h>

#include "corvane/protocol/hevc.hpp"
#include "protocol/hex_bytes.hpp"

namespace corvane::protocol {
namespace {

using test::Bytes;
using test::hex;

// Copies the views into vectors, which can be compared with ==. The input must still be alive
// here, as the units point into it.
std::vector<Bytes> owned(const std::vector<NalUnit>& units) {
    std::vector<Bytes> out;
    for (const auto unit : units) out.emplace_back(unit.begin(), unit.end());
    return out;
}

TEST(HevcSplitAnnexB, EdgeCases) {
    struct Case {
        const char* what;
        Bytes input;
        std::vector<Bytes> units;
    };
    // The expected units follow three rules: 00 00 01 starts a unit, zeros before the next start
    // code or the end are dropped, and a unit left with no bytes is not reported.
    const Case cases[] = {
        {"4-byte start codes; the next code's leading 00 is trimmed",
         hex("00000001 40010C 00000001 4201"),
         {hex("40010C"), hex("4201")}},
        {"3-byte start codes", hex("000001 4001 000001 4201"), {hex("4001"), hex("4201")}},
        {"3- and 4-byte start codes mixed",
         hex("000001 40 00000001 42 000001 44"),
         {hex("40"), hex("42"), hex("44")}},
        {"empty unit dropped", hex("000001 000001 2601"), {hex("2601")}},
        {"bytes before the first start code ignored", hex("AABB01 000001 2601"), {hex("2601")}},
        {"trailing zeros of the last unit trimmed", hex("000001 2601 0000"), {hex("2601")}},
        {"a unit that ends in zeros loses them",
         hex("000001 2600 00000001 28"),
         {hex("26"), hex("28")}},
        {"long run of zeros before a start code",
         hex("0000000000 01 44 000000000001 46"),
         {hex("44"), hex("46")}},
        {"start code at the very end", hex("000001 2601 000001"), {hex("2601")}},
        {"two start codes back to back", hex("000001 000001"), {}},
        {"only a start code", hex("00000001"), {}},
        {"only zeros after a start code", hex("000001 000000"), {}},
        {"no start code", hex("0000 02 0001 26 01"), {}},
        {"00 01 is no start code", hex("000001 26 0001 02"), {hex("26000102")}},
        {"a unit beginning with 01", hex("00000001 0102 000001 03"), {hex("0102"), hex("03")}},
        {"start code zeros cannot reach into the previous start code",
         hex("000001 0001 44"),
         {hex("000144")}},
        {"empty input", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(owned(split_annexb(c.input)), c.units) << c.what;
}

TEST(HevcSplitAnnexB, GivesViewsIntoTheInput) {
    const Bytes input = hex("00000001 40010C 000001 4201");
    const auto units = split_annexb(input);
    ASSERT_EQ(units.size(), 2u);
    // The units begin right after their start codes: 4 bytes in, then 4 + 3 + 3 = 10. Callers must
    // keep the input for as long as they use the units.
    EXPECT_EQ(units[0].data(), input.data() + 4);
    EXPECT_EQ(units[1].data(), input.data() + 10);
}

// NAL unit headers: type in bits 1 to 6 of the first byte.
const Bytes kAud = hex("4601 50");    // 35
// The type is the first byte shifted right by one: 0x40 gives 32. None of these units ends in 00,
// which splitting would trim and so break the comparisons.
const Bytes kVps = hex("4001 0C01");  // 32
const Bytes kSps = hex("4201 0101");  // 33
const Bytes kPps = hex("4401 C172");  // 34
const Bytes kSei = hex("4E01 0504");  // 39
const Bytes kIdr = hex("2601 AF09");  // 19
const Bytes kTrail = hex("0201 D0");  // 1

Bytes annexb(std::initializer_list<Bytes> units) {
    Bytes out;
    for (const auto& unit : units) out = test::concat(test::concat(out, hex("00000001")), unit);
    return out;
}

// The delimiter kAud appears in neither part. The sets are stored bare, while the payload units
// carry their length as four big-endian bytes.
TEST(HevcSplitEncodedFrame, SeparatesParameterSetsFromTheLengthPrefixedPayload) {
    const auto frame = split_encoded_frame(annexb({kAud, kVps, kSps, kPps, kSei, kIdr}));
    EXPECT_EQ(frame.parameter_sets, (std::vector<Bytes>{kVps, kSps, kPps}));
    EXPECT_EQ(frame.payload, hex("00000004 4E010504 00000004 2601AF09"));
    EXPECT_TRUE(frame.keyframe);
}

// Parameter sets in the frame do not make it a keyframe; the picture's unit type, here 1, decides.
TEST(HevcSplitEncodedFrame, ATrailingPictureIsNoKeyframe) {
    const auto frame = split_encoded_frame(annexb({kAud, kVps, kSps, kPps, kSei, kTrail}));
    EXPECT_EQ(frame.parameter_sets.size(), 3u);
    EXPECT_EQ(frame.payload, hex("00000004 4E010504 00000003 0201D0"));
    EXPECT_FALSE(frame.keyframe);
}

// The sets arrive scrambled, some even after the picture. They come out as VPS, SPS, PPS, and the
// two PPS keep their stream order.
TEST(HevcSplitEncodedFrame, OrdersParameterSetsByKind) {
    const Bytes second_pps = hex("4401 AA");
    const auto frame = split_encoded_frame(annexb({kPps, kTrail, kSps, second_pps, kVps}));
    EXPECT_EQ(frame.parameter_sets, (std::vector<Bytes>{kVps, kSps, kPps, second_pps}));
    EXPECT_EQ(frame.payload, hex("00000003 0201D0"));
}

TEST(HevcSplitEncodedFrame, KeyframeTypesAreSixteenToTwentyThree) {
    struct Case {
        std::uint8_t first_byte;
        bool keyframe;
    };
    // 0x1E is type 15, 0x20 is 16, 0x2E is 23 and 0x30 is 24. 0x2F also sets bit 0, which lies
    // outside the type and must not change the answer.
    const Case cases[] = {{0x1E, false}, {0x20, true}, {0x22, true},  {0x26, true},  {0x2A, true},
                          {0x2E, true},  {0x2F, true}, {0x30, false}, {0x00, false}, {0x4E, false}};
    for (const auto& c : cases) {
        const auto frame = split_encoded_frame(annexb({Bytes{c.first_byte, 0x01, 0x10}}));
        EXPECT_EQ(frame.keyframe, c.keyframe) << int{c.first_byte};
    }
}

TEST(HevcSplitEncodedFrame, InputWithoutStartCodeGivesNothing) {
    EXPECT_EQ(split_encoded_frame(hex("2601AF09")), SplitFrame{});
    EXPECT_EQ(split_encoded_frame({}), SplitFrame{});
}

TEST(HevcFrameToAnnexB, WritesFourByteStartCodes) {
    const std::vector<Bytes> sets = {kVps, hex("42")};
    EXPECT_EQ(frame_to_annexb(sets, hex("00000002 2601 00000001 02")),
              hex("00000001 40010C01 00000001 42 00000001 2601 00000001 02"));
    // A zero length is accepted and leaves a bare start code.
    EXPECT_EQ(frame_to_annexb({}, hex("00000000 00000001 02")), hex("00000001 00000001 02"));
    EXPECT_EQ(frame_to_annexb({}, {}), Bytes{});
}

TEST(HevcFrameToAnnexB, RefusesInconsistentPrefixes) {
    const std::vector<Bytes> sets = {kVps};
    // One bad prefix refuses the whole frame, even after a good first unit. With FFFFFFFF, adding
    // the 4 prefix bytes in 32 bits would wrap to 3, so a check on such a sum could pass.
    const Bytes cases[] = {
        hex("000002"),                     // shorter than a length
        hex("00000003 2601"),              // first length larger than what follows
        hex("00000002 2601 00"),           // a second length cut off
        hex("00000002 2601 00000002 02"),  // the second unit cut off
        hex("FFFFFFFF 2601"),              // a huge length
    };
    for (const auto& payload : cases) EXPECT_EQ(frame_to_annexb(sets, payload), std::nullopt);
}

// The decoder's thread keeps one buffer for every frame: each frame replaces what the last one
// left, a longer one and a shorter one alike, and a refused frame leaves it empty.
TEST(HevcFrameToAnnexB, IntoAKeptBufferEachFrameReplacesTheLast) {
    const std::vector<Bytes> sets = {kVps, hex("42")};
    Bytes kept;
    ASSERT_TRUE(frame_to_annexb(sets, hex("00000002 2601 00000001 02"), kept));
    EXPECT_EQ(kept, hex("00000001 40010C01 00000001 42 00000001 2601 00000001 02"));
    ASSERT_TRUE(frame_to_annexb({}, hex("00000001 02"), kept));
    EXPECT_EQ(kept, hex("00000001 02"));
    // The prefix asks for 3 bytes and 2 follow. Neither the earlier frame nor the new sets may
    // remain in the buffer.
    EXPECT_FALSE(frame_to_annexb(sets, hex("00000003 2601"), kept));
    EXPECT_EQ(kept, Bytes{});
}

TEST(HevcFrameToAnnexB, RebuildsWhatSplitEncodedFrameTookApart) {
    const Bytes stream = annexb({kAud, kVps, kSps, kPps, kSei, kIdr});
    const auto frame = split_encoded_frame(stream);
    const auto rebuilt = frame_to_annexb(frame.parameter_sets, frame.payload);
    ASSERT_TRUE(rebuilt);
    // Equal to the input but for kAud, since the input already had its sets in VPS, SPS, PPS order
    // and 4-byte start codes.
    EXPECT_EQ(*rebuilt, annexb({kVps, kSps, kPps, kSei, kIdr}));
}

}  // namespace
}  // namespace corvane::protocol
