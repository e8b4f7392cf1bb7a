// The picture size of sequence parameter sets written out here field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "corvane/protocol/hevc_sps.hpp"
#include "support/sps_bits.hpp"

namespace corvane::protocol {
namespace {

using ::corvane::test::SpsFields;

// Sizes are listed as coded width and height, then the width and height left inside the window.
// Window offsets count in chroma units, so what they take from the picture depends on the chroma
// format.
TEST(HevcSps, ThePictureSizeAndWhatItsWindowLeaves) {
    struct Case {
        const char* what;
        SpsFields fields;
        SequencePictureSize size;
    };
    // With 4:2:0 a unit is two columns or two rows: 1088 - 4 * 2 = 1080, and for the window on
    // every side 1368 - (1 + 1) * 2 = 1364. With 4:2:2 just the columns double: 640 - 4 * 2 = 632,
    // but 480 - 4 = 476.
    const Case cases[] = {
        {"no window", {.width = 320, .height = 240}, {320, 240, 320, 240}},
        {"1080 lines coded as 1088, the window in 4:2:0 chroma rows",
         {.width = 1920, .height = 1088, .window = SpsFields::Window{.bottom = 4}},
         {1920, 1088, 1920, 1080}},
        {"a window on every side", {.width = 1368, .height = 776, .window = SpsFields::Window{1, 1, 2, 2}},
         {1368, 776, 1364, 768}},
        {"4:4:4 counts the window in luma samples",
         {.width = 656, .height = 352, .chroma_format = 3, .window = SpsFields::Window{.right = 6, .bottom = 2}},
         {656, 352, 650, 350}},
        {"4:2:2 halves the columns only",
         {.width = 640, .height = 480, .chroma_format = 2, .window = SpsFields::Window{.right = 4, .bottom = 4}},
         {640, 480, 632, 476}},
        {"monochrome", {.width = 64, .height = 64, .chroma_format = 0, .window = SpsFields::Window{.bottom = 3}},
         {64, 64, 64, 61}},
        {"separate colour planes count as monochrome",
         {.width = 64, .height = 64, .chroma_format = 3, .separate_planes = true, .window = SpsFields::Window{.right = 5}},
         {64, 64, 59, 64}},
        {"sub-layers with their profiles and levels", {.width = 8192, .height = 4320, .sub_layers = 3},
         {8192, 4320, 8192, 4320}},
        {"the most sub-layers", {.width = 1280, .height = 720, .sub_layers = 6}, {1280, 720, 1280, 720}},
        // Thirty zero bits before and after the 1 of its code: 00 00 00, written 00 00 03 00.
        {"emulation prevention bytes", {.width = 1073741823, .height = 64}, {1073741823, 64, 1073741823, 64}},
    };
    for (const Case& c : cases) {
        const auto unit = ::corvane::test::sequence_parameter_set(c.fields);
        // Makes sure that the unit really contains an escape; otherwise this case could pass
        // without the reader having had to drop an inserted 03 byte.
        if (c.fields.width == 1073741823) {
            const std::vector<std::uint8_t> escape{0, 0, 3};
            EXPECT_NE(std::search(unit.begin(), unit.end(), escape.begin(), escape.end()), unit.end()) << c.what;
        }
        EXPECT_TRUE(is_sequence_parameter_set(unit)) << c.what;
        EXPECT_EQ(sequence_picture_size(unit), c.size) << c.what;
    }
}

TEST(HevcSps, WhatCannotBeReadHasNoSize) {
    // Source of the truncated cases. It has a window, so a cut in front of that removes data the
    // visible size depends on.
    const auto whole = ::corvane::test::sequence_parameter_set({.width = 1920, .height = 1088, .window = SpsFields::Window{.bottom = 4}});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> unit;
    };
    // The window case takes (16 + 16) * 2 = 64 columns from 64 and leaves none. sub_layers holds
    // the count less one, so 7 stands for eight, one past the 6 accepted in the test above.
    const Case cases[] = {
        {"cut before the window", {whole.begin(), whole.begin() + 16}},
        {"only its header", {whole.begin(), whole.begin() + 2}},
        {"nothing", {}},
        {"a picture parameter set", {0x44, 0x01, 0xc1, 0x72, 0xb4, 0x62, 0x40}},
        {"a set of another layer", ::corvane::test::sequence_parameter_set({.layer = 1})},
        {"a window that leaves no columns", ::corvane::test::sequence_parameter_set({.width = 64, .height = 64,
                                                                           .window = SpsFields::Window{.left = 16, .right = 16}})},
        {"no rows", ::corvane::test::sequence_parameter_set({.width = 64, .height = 0})},
        {"a chroma format beyond 4:4:4", ::corvane::test::sequence_parameter_set({.chroma_format = 4})},
        {"eight sub-layers", ::corvane::test::sequence_parameter_set({.sub_layers = 7})},
    };
    for (const Case& c : cases) EXPECT_FALSE(sequence_picture_size(c.unit)) << c.what;
}

}  // namespace
}  // namespace corvane::protocol
