// The picture checks, the RGBA conversion against values worked out by hand from the BT.709
// matrix (studio range × 1024 as the system fixes it, full range with BT.709's own Kr and Kb),
// and the P010 copy.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/picture_conversion.hpp"
#include "media/picture_layout.hpp"
#include "media/tone_mapping.hpp"

#include "converted_picture.hpp"
#include "golden_colours.hpp"

namespace corvane::client {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ColourCase;
using testing::kColours;
using testing::Rgb;
using testing::Yuv;

// A picture whose 2 × 2 blocks each hold one colour, in NV12 or P010 (the 8-bit value in the
// top bits, a distinct pattern in the two low bits that the conversion must ignore), rows
// padded to `stride`, with any extra decoded rows filled with noise.
platform::MediaSample picture(const PictureLayout& layout, const std::vector<Yuv>& blocks) {
    // Bytes from one sample to the next: 1 in NV12, 2 in P010.
    const std::size_t step = layout.bytes_per_sample();
    platform::MediaSample sample{.buffer = platform::MediaBuffer(layout.buffer_size())};
    auto bytes = sample.buffer->storage();
    // Noise goes everywhere first, so whatever the blocks below do not overwrite, such as padding
    // and extra rows, shows up as wrong colours if a conversion reads it.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const auto put = [&](std::size_t at, std::uint8_t value) {
        if (step == 1) {
            bytes[at] = value;
        } else {
            // The low byte's top two bits are the 10-bit value's lowest two. They come out as 01
            // or 11 depending on the position, so a conversion that used them would stray from the
            // 8-bit results.
            bytes[at] = static_cast<std::uint8_t>(0x40 | (at & 0x80));
            bytes[at + 1] = value;
        }
    };
    // Rounded up, so an odd size still gets its last block: 17 visible columns take 9 blocks. The
    // layout must have room for the column and row this adds.
    const std::size_t blocks_across = (layout.visible_width + 1) / 2;
    for (std::size_t by = 0; by < (layout.visible_height + 1) / 2; ++by) {
        for (std::size_t bx = 0; bx < blocks_across; ++bx) {
            // Fewer colours than blocks are used again from the start, so a single colour fills
            // the picture.
            const Yuv& colour = blocks[(by * blocks_across + bx) % blocks.size()];
            for (std::size_t dy = 0; dy < 2; ++dy) {
                for (std::size_t dx = 0; dx < 2; ++dx) {
                    put((2 * by + dy) * layout.stride + (2 * bx + dx) * step, colour.y);
                }
            }
            // Chroma starts after the decoded rows, not the visible ones, and has one row for
            // every two luma rows. In a 1920x1088 picture with 1920-byte rows that is byte
            // 2088960.
            const std::size_t chroma = std::size_t{layout.stride} * layout.decoded_height + by * layout.stride + bx * 2 * step;
            put(chroma, colour.cb);
            put(chroma + step, colour.cr);
        }
    }
    (void)sample.buffer->set_current_length(layout.buffer_size());
    return sample;
}

// Decoded and visible sizes start out equal; tests that need extra rows or columns lower the
// visible size afterwards. Rows are rounded up to 64 bytes, so 18 P010 pixels (36 bytes) get a
// stride of 64.
PictureLayout layout_of(std::uint32_t width, std::uint32_t height, bool p010, bool full_range) {
    const std::uint32_t row = width * (p010 ? 2 : 1);
    return PictureLayout{.visible_width = width, .visible_height = height, .decoded_width = width,
                         .decoded_height = height, .stride = (row + 63) / 64 * 64, .p010 = p010,
                         .full_range = full_range};
}

// The parameter is true for P010 and false for NV12. Both must give the same RGBA, since the P010
// pictures carry the same 8-bit values.
class PictureConversionConvertToRgba : public ::testing::TestWithParam<bool> {};

TEST_P(PictureConversionConvertToRgba, GivesTheMatrixValuesOfEachRange) {
    const bool p010 = GetParam();
    for (const bool full_range : {false, true}) {
        std::vector<Yuv> blocks;
        for (const ColourCase& c : kColours) blocks.push_back(c.in);
        // One block for each colour side by side, two rows high, so colour i covers columns 2i and
        // 2i + 1 in both rows.
        const PictureLayout layout = layout_of(2 * static_cast<std::uint32_t>(blocks.size()), 2, p010, full_range);
        const auto rgba = testing::to_rgba(layout, picture(layout, blocks));
        ASSERT_TRUE(rgba) << rgba.error().chain_text();
        ASSERT_EQ(rgba->size(), std::size_t{layout.visible_width} * 2 * 4);
        for (std::size_t i = 0; i < std::size(kColours); ++i) {
            // The same samples give different pixels in the two ranges: mid grey's luma of 128
            // becomes (128 − 16) × 1192 >> 10 = 130 in the studio range and stays 128 in the full
            // one.
            const Rgb& want = full_range ? kColours[i].full : kColours[i].studio;
            for (std::size_t y = 0; y < 2; ++y) {
                for (std::size_t x = 2 * i; x < 2 * i + 2; ++x) {
                    const std::uint8_t* px = rgba->data() + (y * layout.visible_width + x) * 4;
                    EXPECT_EQ((Bytes{px[0], px[1], px[2], px[3]}), (Bytes{want.r, want.g, want.b, 255}))
                        << kColours[i].what << (full_range ? ", full range" : ", studio range") << " at " << x << "," << y;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nv12AndP010, PictureConversionConvertToRgba, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "P010" : "NV12"; });

TEST(PictureConversionConvertToRgbaRows, ReadsOnlyTheVisibleRowsAndColumnsOfALargerPicture) {
    PictureLayout layout = layout_of(1920, 1088, false, false);
    // Lowered after the stride and decoded size are fixed, so 8 rows and 2 columns of noise lie
    // inside the decoded picture. Chroma looked for right after the visible rows would be read
    // from that noise.
    layout.visible_height = 1080;
    layout.visible_width = 1918;
    // Visible blocks are studio white; the rows below the visible ones hold noise that would
    // show as colour.
    const auto rgba = testing::to_rgba(layout, picture(layout, {{235, 128, 128}}));
    ASSERT_TRUE(rgba) << rgba.error().chain_text();
    ASSERT_EQ(rgba->size(), std::size_t{1918} * 1080 * 4);
    for (std::size_t i = 0; i < rgba->size(); i += 4) {
        // ASSERT stops at the first wrong pixel; with over two million of them, EXPECT could flood
        // the output.
        ASSERT_EQ((Bytes{(*rgba)[i], (*rgba)[i + 1], (*rgba)[i + 2], (*rgba)[i + 3]}), (Bytes{254, 254, 254, 255}))
            << "pixel " << i / 4;
    }
}

TEST(PictureConversionConvertToRgbaRows, GivesEachTwoByTwoBlockItsOwnChromaPair) {
    const PictureLayout layout = layout_of(4, 4, false, false);
    // The blocks run left to right, then down: red and green on top, blue and black below.
    const auto rgba = testing::to_rgba(layout, picture(layout, {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {16, 128, 128}}));
    ASSERT_TRUE(rgba);
    const auto at = [&](std::size_t x, std::size_t y) {
        const std::uint8_t* px = rgba->data() + (y * 4 + x) * 4;
        return Bytes{px[0], px[1], px[2]};
    };
    // Each check takes a different corner of its block, so chroma shifted by one pixel or one row
    // would be caught.
    EXPECT_EQ(at(1, 1), (Bytes{255, 24, 0}));
    EXPECT_EQ(at(2, 0), (Bytes{0, 216, 0}));
    EXPECT_EQ(at(0, 3), (Bytes{0, 14, 255}));
    EXPECT_EQ(at(3, 2), (Bytes{0, 0, 0}));
}

// The buffer's length is the layout's own buffer_size() plus `length_change`, so a case with 0
// that still fails is refused for its layout and not for its length.
struct CheckCase {
    const char* what;
    PictureLayout layout;
    std::ptrdiff_t length_change;  // bytes added to (or taken from) the needed length
    std::string error;             // empty: the conversion works
};

std::vector<CheckCase> check_cases() {
    const PictureLayout nv12{.visible_width = 64, .visible_height = 32, .decoded_width = 64, .decoded_height = 32,
                             .stride = 64};
    PictureLayout p010 = nv12;
    p010.p010 = true;
    p010.stride = 128;
    // The buffer holds all 30 decoded rows, 64 × 45 = 2880 bytes, but 32 rows are to be shown.
    PictureLayout short_rows = nv12;
    short_rows.decoded_height = 30;
    // A row of 64 P010 pixels takes 128 bytes, two more than this stride.
    PictureLayout narrow = p010;
    narrow.stride = 126;
    // 63 luma columns need 32 chroma pairs, which is 64 bytes. A stride of 63 holds the luma but
    // not the last pair; 64 holds both.
    PictureLayout odd_width = nv12;
    odd_width.visible_width = 63;
    odd_width.decoded_width = 63;
    odd_width.stride = 63;
    PictureLayout odd_width_room = odd_width;
    odd_width_room.stride = 64;
    // Refused with a text of its own, since the buffer is large enough and there is simply nothing
    // to convert.
    PictureLayout empty = nv12;
    empty.visible_height = 0;
    return {
        {"a whole NV12 picture", nv12, 0, ""},
        {"an NV12 buffer one byte short", nv12, -1, "a picture of 3071 bytes does not fit 64x32"},
        {"a longer buffer", nv12, 100, ""},
        {"a whole P010 picture", p010, 0, ""},
        {"a P010 buffer one byte short", p010, -1, "a picture of 6143 bytes does not fit 128x32"},
        {"fewer decoded rows than visible ones", short_rows, 0, "a picture of 2880 bytes does not fit 64x30"},
        {"a stride shorter than a P010 row", narrow, 0, "a picture of 6048 bytes does not fit 126x32"},
        {"an odd width whose last chroma pair leaves the row", odd_width, 0,
         "a picture of 3024 bytes does not fit 63x32"},
        {"an odd width with room for its last chroma pair", odd_width_room, 0, ""},
        {"no visible rows", empty, 0, "a picture of 64x0 has nothing to show"},
    };
}

// The content is flat because these tests look only at lengths and layouts.
platform::MediaSample sample_of(std::size_t length) {
    platform::MediaSample sample{.buffer = platform::MediaBuffer(length)};
    std::fill(sample.buffer->storage().begin(), sample.buffer->storage().end(), std::uint8_t{128});
    (void)sample.buffer->set_current_length(length);
    return sample;
}

TEST(PictureConversionLayoutChecks, RefuseWhatDoesNotFitWithTheirTexts) {
    for (const CheckCase& c : check_cases()) {
        // Added as signed numbers, so that −1 takes a byte away.
        const auto length = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.layout.buffer_size()) + c.length_change);
        const auto sample = sample_of(length);
        const auto rgba = testing::to_rgba(c.layout, sample);
        if (c.error.empty()) {
            EXPECT_TRUE(rgba) << c.what << ": " << rgba.error().chain_text();
        } else {
            ASSERT_FALSE(rgba) << c.what;
            EXPECT_EQ(rgba.error().chain_text(), c.error) << c.what;
        }
    }
}

TEST(PictureConversionLayoutChecks, ToneMappingNamesP010InItsText) {
    PictureLayout layout{.visible_width = 64, .visible_height = 32, .decoded_width = 64, .decoded_height = 32,
                         .stride = 128, .p010 = true};
    std::unique_ptr<ToneTables> tables;
    // 128 × 48 = 6144 bytes are needed, one more than the sample has.
    const auto toned = testing::tone_mapped(layout, tables, sample_of(layout.buffer_size() - 1));
    ASSERT_FALSE(toned);
    EXPECT_EQ(toned.error().chain_text(), "a picture of 6143 bytes does not fit 128x32 P010");
    // Now the buffer is whole, 31 luma and 16 chroma rows of 128 bytes making 6016, but 32 rows
    // are visible.
    layout.decoded_height = 31;
    const auto short_rows = testing::tone_mapped(layout, tables, sample_of(layout.buffer_size()));
    ASSERT_FALSE(short_rows);
    EXPECT_EQ(short_rows.error().chain_text(), "a picture of 6016 bytes does not fit 128x31 P010");
}

TEST(PictureConversionLayoutChecks, ASampleWithoutABufferIsAnError) {
    // The layout itself is valid, so the missing buffer is the only thing the three functions can
    // refuse.
    const PictureLayout layout{.visible_width = 2, .visible_height = 2, .decoded_width = 2, .decoded_height = 2,
                               .stride = 4, .p010 = true};
    const platform::MediaSample empty{};
    std::unique_ptr<ToneTables> tables;
    EXPECT_EQ(testing::to_rgba(layout, empty).error().chain_text(), "the decoder's picture has no buffer");
    EXPECT_EQ(copy_p010(layout, empty).error().chain_text(), "the decoder's picture has no buffer");
    EXPECT_EQ(testing::tone_mapped(layout, tables, empty).error().chain_text(), "the decoder's picture has no buffer");
}

TEST(PictureConversionLayoutChecks, OddDecodedHeightsNeedTheirLastChromaRow) {
    const PictureLayout layout{.visible_width = 4, .visible_height = 3, .decoded_width = 4, .decoded_height = 3,
                               .stride = 4};
    // Three luma rows need two chroma rows, because the second covers the third luma row alone.
    // Taking half the height rounded down, or size × 3 / 2, gives 18 bytes and would let the
    // conversion read past the end.
    EXPECT_EQ(layout.buffer_size(), std::size_t{4 * 3 + 4 * 2});
    const auto rgba = testing::to_rgba(layout, sample_of(4 * 3 * 3 / 2));
    ASSERT_FALSE(rgba);
    EXPECT_EQ(rgba.error().chain_text(), "a picture of 18 bytes does not fit 4x3");
    EXPECT_TRUE(testing::to_rgba(layout, sample_of(20)));
}

// The window's pictures come from a pool and hold the bytes of an earlier picture: each
// conversion must write every byte, alpha included, and nothing outside the picture's room.
TEST(PictureConversionIntoUsedPictures, WriteEveryByteWhateverTheRoomHeld) {
    // Built once and copied for each P010 round, because tone_mapped takes the owning pointer by
    // reference.
    const auto tone_tables = build_tone_tables();
    for (const bool p010 : {false, true}) {
        for (const bool full_range : {false, true}) {
            PictureLayout layout = layout_of(18, 6, p010, full_range);
            // An odd visible size inside an even decoded one brings in the last column and row,
            // whose chroma pair serves fewer than four pixels.
            layout.visible_width = 17;
            layout.visible_height = 5;
            const auto sample = picture(layout, {{81, 90, 240}, {235, 128, 128}, {16, 128, 128}});
            const auto clean = testing::to_rgba(layout, sample, ConversionPath::Fastest, 0x00);
            // The same conversion into a room that held other bytes. A byte left unwritten would
            // be 0x00 in one result and 0xA5 in the other.
            const auto used = testing::to_rgba(layout, sample, ConversionPath::Fastest, 0xA5);
            ASSERT_TRUE(clean && used);
            EXPECT_TRUE(*clean == *used) << (p010 ? "P010" : "NV12") << (full_range ? " full" : " studio");
            // Tone mapping takes P010 pictures only.
            if (!p010) continue;
            std::unique_ptr<ToneTables> tables = std::make_unique<ToneTables>(*tone_tables);
            const auto toned_clean = testing::tone_mapped(layout, tables, sample, 0x00);
            const auto toned_used = testing::tone_mapped(layout, tables, sample, 0xA5);
            ASSERT_TRUE(toned_clean && toned_used);
            EXPECT_TRUE(*toned_clean == *toned_used) << "tone-mapped" << (full_range ? " full" : " studio");
            // Equal results show only that alpha was written; this checks that it is opaque.
            for (std::size_t i = 3; i < toned_used->size(); i += 4) ASSERT_EQ((*toned_used)[i], 255) << "pixel " << i / 4;
        }
    }
}

TEST(PictureConversionIntoUsedPictures, RefuseARoomOfAnotherSize) {
    const PictureLayout layout = layout_of(4, 4, false, false);
    const auto sample = picture(layout, {{235, 128, 128}});
    // One pixel short: 60 bytes where 4x4 RGBA takes 64. The conversions are called directly here,
    // since the test must choose the room's size itself.
    std::vector<std::uint8_t> short_room(4 * 4 * 4 - 4);
    const auto converted = convert_to_rgba(layout, sample, short_room);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().chain_text(), "a picture of 4x4 takes 64 bytes of RGBA, not 60");
    std::unique_ptr<ToneTables> tables;
    const PictureLayout wide = layout_of(4, 4, true, false);
    EXPECT_FALSE(tone_map_p010(wide, tables, picture(wide, {{235, 128, 128}}), short_room));
}

TEST(PictureConversionCopyP010, CopiesBothPlanesUnchangedWithTheDecodedSize) {
    const PictureLayout layout{.visible_width = 60, .visible_height = 30, .decoded_width = 64, .decoded_height = 32,
                               .stride = 192, .p010 = true, .full_range = true};
    // Ten bytes more than the layout needs, to show that the copy ends with the chroma plane, at
    // 192 × 48 = 9216 bytes, and does not take the whole buffer.
    platform::MediaSample sample{.buffer = platform::MediaBuffer(layout.buffer_size() + 10)};
    auto storage = sample.buffer->storage();
    for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 13);
    (void)sample.buffer->set_current_length(storage.size());

    const auto copied = copy_p010(layout, sample);
    ASSERT_TRUE(copied) << copied.error().chain_text();
    // The planes are compared with their padding, so the rows must keep the decoder's stride.
    EXPECT_EQ(copied->data, Bytes(storage.begin(), storage.begin() + 192 * 48));
    EXPECT_EQ(copied->stride, 192u);
    // The decoded width of 64, not the 60 visible columns; the copy leaves cutting to the visible
    // size to whoever shows it.
    EXPECT_EQ(copied->width, 64u);
    EXPECT_EQ(copied->height, 32u);
    EXPECT_TRUE(copied->full_range);

    (void)sample.buffer->set_current_length(192 * 48 - 1);
    const auto short_one = copy_p010(layout, sample);
    ASSERT_FALSE(short_one);
    EXPECT_EQ(short_one.error().chain_text(), "a picture of 9215 bytes does not fit 192x32 P010");
}

}  // namespace
}  // namespace corvane::client

namespace corvane::client {
namespace {

// Every vector form against the pixel-at-a-time one, on noise (which reaches every clamp) of
// widths around the vector sizes, odd heights, padded strides and both ranges; in the screen's
// order each form gives the same pixels with red and blue trading places.
TEST(PictureConversionForms, EveryFormGivesThePixelAtATimeBytesInEitherOrder) {
    // A fixed seed gives the same noise on each run, so a failure can be repeated. The top byte is
    // taken because the low bits of such a generator repeat after few steps.
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525 + 1013904223;
        return static_cast<std::uint8_t>(seed >> 24);
    };
    for (const bool p010 : {false, true}) {
        for (const bool full_range : {false, true}) {
            // Just below, at and above 8, 16, 32 and 128 pixels, so that the pixels left over
            // after the last full vector are tested too.
            for (const std::uint32_t width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u, 127u, 1920u}) {
                const std::uint32_t height = width == 1920 ? 9 : 5;
                // Rounded up to whole chroma pairs: 7 pixels need room for 8. The 13 bytes added
                // to the stride make it odd, so in P010 every other row starts at an odd address.
                const std::uint32_t row = ((width + 1) / 2 * 2) * (p010 ? 2 : 1);
                const PictureLayout layout{.visible_width = width, .visible_height = height, .decoded_width = width,
                                           .decoded_height = height + 2, .stride = row + 13, .p010 = p010,
                                           .full_range = full_range};
                platform::MediaSample sample{.buffer = platform::MediaBuffer(layout.buffer_size())};
                for (auto& byte : sample.buffer->storage()) byte = next();
                (void)sample.buffer->set_current_length(layout.buffer_size());
                // The reference for all forms; its own matrix values are checked against the
                // golden colours by the tests above.
                const auto expected = testing::to_rgba(layout, sample, ConversionPath::Scalar);
                ASSERT_TRUE(expected);
                const std::vector<std::uint8_t> in_rgba(expected->begin(), expected->end());
                const auto in_bgrx = testing::swapped(in_rgba);
                // The scalar form is run again because its screen order has not been checked yet.
                for (const auto path : {ConversionPath::Scalar, ConversionPath::Sse2, ConversionPath::Avx2,
                                        ConversionPath::Fastest}) {
                    for (const auto order : {PixelOrder::Rgba, PixelOrder::Bgrx}) {
                        const auto got = testing::to_rgba(layout, sample, path, 0, order);
                        ASSERT_TRUE(got);
                        // Compared as one condition, so a mismatch prints the case below and not
                        // thousands of bytes.
                        EXPECT_TRUE(std::vector<std::uint8_t>(got->begin(), got->end()) ==
                                    (order == PixelOrder::Rgba ? in_rgba : in_bgrx))
                            << "width " << width << (p010 ? " P010" : " NV12") << (full_range ? " full" : " studio")
                            << " form " << static_cast<int>(path) << " order " << static_cast<int>(order);
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvane::client
