/*
 * Creates offscreen bitmaps through the system and checks their memory layout and the errors for
 * sizes that cannot be made.
 */
#include <gtest/gtest.h>

#include "corvane/platform/offscreen_picture.hpp"

namespace corvane::platform {
namespace {

TEST(OffscreenPicture, FourBytesAPixelTopDownWithoutGaps) {
    // Three pixels of four bytes make a 12-byte row, and two rows make 24 bytes, so there is no
    // padding between rows. Every byte starts at zero.
    const auto picture = create_dib_bitmap(3, 2);
    ASSERT_TRUE(picture) << picture.error().message();
    EXPECT_EQ(picture->width(), 3);
    EXPECT_EQ(picture->height(), 2);
    EXPECT_EQ(picture->pixels().size(), 24u);
    for (const auto byte : picture->pixels()) EXPECT_EQ(byte, 0);
}

TEST(OffscreenPicture, ASizeTheSystemCannotMakeNamesItself) {
    struct Case {
        std::int32_t width;
        std::int32_t height;
        const char* starts;
    };
    const Case cases[] = {
        {0, 10, "no bitmap of 0x10: "},
        {10, -1, "no bitmap of 10x-1: "},
        {2147483647, 2147483647, "no bitmap of 2147483647x2147483647: "},
    };
    for (const auto& c : cases) {
        const auto picture = create_dib_bitmap(c.width, c.height);
        ASSERT_FALSE(picture) << c.starts;
        // Only the start is compared, because the text after the colon is not fixed by this test.
        EXPECT_TRUE(picture.error().message().starts_with(c.starts)) << picture.error().message();
        EXPECT_TRUE(picture.error().causes().empty());
    }
}

}  // namespace
}  // namespace corvane::platform
