/*
 * Checks how a pointer shape becomes a picture and then a PNG. cursor_picture turns an icon's mask
 * and colour bitmaps into RGBA rows, cursor_image encodes such a picture and puts the hot spot
 * beside it, and cursor_shape starts from a handle and asks a cursor source for the icon. The
 * first tests feed hand-made bitmaps; the fixture at the end runs the path against an X server,
 * where a second client sets the shape. A shape that cannot be turned into a picture shows as an
 * empty result.
 */
#include <gtest/gtest.h>

#include "desktop/cursor_shape.hpp"
#include "corvane/platform/rgba_png.hpp"
#include "png_pixels.hpp"
#include "support/display_fixture.hpp"
#include "support/x_cursors.hpp"

namespace corvane::host {
namespace {

using platform::CursorBitmap;
using platform::CursorIcon;
using Bytes = std::vector<std::uint8_t>;

// Mask pixels as a monochrome bitmap reads at 32 bits per pixel.
constexpr std::uint32_t W = 0x00FFFFFF;
constexpr std::uint32_t B = 0x00000000;

// The height counts both halves of the mask, so 6 stands for a shape 3 rows high. With no colour
// bitmap, cursor_picture has to work from the mask alone.
CursorIcon monochrome(std::int32_t width, std::int32_t height, std::vector<std::uint32_t> mask) {
    return CursorIcon{3, 1, CursorBitmap{width, height, std::move(mask)}, std::nullopt};
}

// Each pixel pairs an AND value with a XOR value: white with black is clear, white with white
// inverts, black with black is opaque black, and black with white is opaque white.
TEST(CursorShape, MonochromeMasksFollowTheTableWithAnOutlineAroundInvertingPixels) {
    // A 4x3 shape: the AND mask's three rows above the XOR mask's.
    const auto icon = monochrome(4, 6,
                                 {
                                     W, W, W, W,  // AND
                                     W, W, B, B,  //
                                     W, W, W, B,  //
                                     B, B, B, B,  // XOR
                                     B, W, B, W,  //
                                     B, B, B, B,  //
                                 });
    // (1,1) inverts the screen: white, ringed left, above and below with 0,0,0,200 (its right
    // neighbour is opaque black); the diagonals stay clear.
    const Bytes expected = {
        0, 0, 0, 0,   0, 0, 0, 200,         0, 0, 0, 0,   0, 0, 0, 0,            //
        0, 0, 0, 200, 255, 255, 255, 255,   0, 0, 0, 255, 255, 255, 255, 255,    //
        0, 0, 0, 0,   0, 0, 0, 200,         0, 0, 0, 0,   0, 0, 0, 255,          //
    };
    const auto picture = cursor_picture(icon);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 4u);
    EXPECT_EQ(picture->height, 3u);
    EXPECT_EQ(picture->rgba, expected);
}

TEST(CursorShape, AnIBeamGetsARingOnFourSidesAndOutlinesDoNotSpread) {
    // 3x5: a stroke of three inverting pixels down the middle column, rows 1 to 3.
    std::vector<std::uint32_t> mask(3 * 10, B);
    for (int i = 0; i < 15; ++i) mask[i] = W;  // AND white everywhere
    // The XOR half starts at index 15, after five AND rows of 3, so the stroke's first pixel is at
    // 15 + 1 * 3 + 1 = 19. The XOR pixels left black are clear.
    for (int y = 1; y <= 3; ++y) mask[15 + y * 3 + 1] = W;  // XOR white in the stroke
    const auto picture = cursor_picture(monochrome(3, 10, mask));
    ASSERT_TRUE(picture);
    const auto alpha = [&](int x, int y) { return picture->rgba[(y * 3 + x) * 4 + 3]; };
    const auto red = [&](int x, int y) { return picture->rgba[(y * 3 + x) * 4]; };
    for (int y = 1; y <= 3; ++y) {
        EXPECT_EQ(alpha(1, y), 255);
        EXPECT_EQ(red(1, y), 255);
        EXPECT_EQ(alpha(0, y), 200);
        EXPECT_EQ(alpha(2, y), 200);
    }
    EXPECT_EQ(alpha(1, 0), 200);
    EXPECT_EQ(alpha(1, 4), 200);
    // The corners touch ring pixels, as (0,0) does at (1,0) and (0,1), and still stay clear: the
    // ring goes around inverting pixels, not around itself.
    for (const auto& [x, y] : {std::pair{0, 0}, {2, 0}, {0, 4}, {2, 4}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
}

TEST(CursorShape, ColourAlphaComesFromTheMaskOnlyWhenTheColourHasNone) {
    struct Case {
        const char* what;
        std::optional<CursorBitmap> mask;
        std::vector<std::uint32_t> colour;
        Bytes expected;
    };
    // Colour words hold alpha in the top byte, then red, green and blue: 0x80FF0000 comes out as
    // 255, 0, 0, 128. One nonzero alpha byte switches the whole picture to its own alpha, so in
    // the second case the middle pixel is clear though its mask is black.
    const Case cases[] = {
        {"no alpha anywhere: black mask pixels are opaque, others clear",
         CursorBitmap{3, 1, {B, W, B}},
         {0x00FF0000, 0x0000FF00, 0x000000FF},
         {255, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 255}},
        {"one alpha byte set: every pixel keeps its own and the mask is ignored",
         CursorBitmap{3, 1, {W, B, B}},
         {0x80FF0000, 0x0000FF00, 0xFF0000FF},
         {255, 0, 0, 128, 0, 255, 0, 0, 0, 0, 255, 255}},
        {"no mask: opaque", std::nullopt, {0x00102030, 0x00405060, 0x00708090},
         {0x10, 0x20, 0x30, 255, 0x40, 0x50, 0x60, 255, 0x70, 0x80, 0x90, 255}},
        {"a mask shorter than the colour: opaque beyond it",
         CursorBitmap{1, 1, {W}},
         {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
         {255, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255, 255}},
    };
    for (const auto& c : cases) {
        const CursorIcon icon{0, 0, c.mask, CursorBitmap{3, 1, c.colour}};
        const auto picture = cursor_picture(icon);
        ASSERT_TRUE(picture) << c.what;
        EXPECT_EQ(picture->rgba, c.expected) << c.what;
    }
}

TEST(CursorShape, BitmapsOutsideTheSizeLimitsOrUnreadableGiveNoPicture) {
    const auto sized = [](std::int32_t width, std::int32_t height) {
        // Negative sizes count as 0 and there is at least one pixel, so a refusal comes from the
        // size and not from an empty bitmap.
        const auto count = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
        return CursorBitmap{width, height, std::vector<std::uint32_t>(std::max<std::size_t>(count, 1), B)};
    };
    struct Case {
        const char* what;
        CursorIcon icon;
        bool picture;
    };
    // A mask without colour holds two halves, so 1024 rows make a picture 512 high. In the last
    // case the colour is refused at 600 wide, and the 4x8 mask is used in its place.
    const Case cases[] = {
        {"colour 512 wide", CursorIcon{0, 0, std::nullopt, sized(512, 4)}, true},
        {"colour 513 wide", CursorIcon{0, 0, std::nullopt, sized(513, 4)}, false},
        {"mask 1024 high", CursorIcon{0, 0, sized(8, 1024), std::nullopt}, true},
        {"mask 1025 high", CursorIcon{0, 0, sized(8, 1025), std::nullopt}, false},
        {"negative height", CursorIcon{0, 0, std::nullopt, CursorBitmap{4, -4, {B}}}, false},
        {"no bits read", CursorIcon{0, 0, std::nullopt, CursorBitmap{4, 4, {}}}, false},
        {"neither bitmap", CursorIcon{0, 0, std::nullopt, std::nullopt}, false},
        {"a colour too wide falls back to its mask", CursorIcon{0, 0, sized(4, 8), sized(600, 4)}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(cursor_image(c.icon).has_value(), c.picture) << c.what;
}

TEST(CursorShape, RowsThatCouldNotBeReadAreZero) {
    // One pixel of four was read, and the rest are filled with zeros. A bitmap with no pixels at
    // all is refused instead, as in the table above.
    const auto pixels = bitmap_pixels(CursorBitmap{2, 2, {0xFF112233}});
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->pixels, (std::vector<std::uint32_t>{0xFF112233, 0, 0, 0}));
}

// Half of one row is 0 in whole numbers, so cursor_picture succeeds with an empty picture and the
// refusal comes when cursor_image encodes it.
TEST(CursorShape, AMaskOneLineHighGivesNoRowsWhichThePngWriterRefuses) {
    const auto icon = monochrome(4, 1, {W, W, B, B});
    const auto picture = cursor_picture(icon);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->height, 0u);
    EXPECT_FALSE(cursor_image(icon));
}

TEST(CursorShape, ThePngHoldsThePictureAsEightBitRgbaWithTheHotSpotBeside) {
    const CursorIcon icon{5, 7, std::nullopt,
                          CursorBitmap{2, 2, {0xFFFF0000, 0x8000FF00, 0x000000FF, 0x40FFFFFF}}};
    const auto image = cursor_image(icon);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 2u);
    EXPECT_EQ(image->hot_x, 5u);
    EXPECT_EQ(image->hot_y, 7u);
    const auto read = test::read_png(image->png);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->rgba8);
    EXPECT_EQ(read->width, 2u);
    EXPECT_EQ(read->height, 2u);
    // The third pixel has alpha 0 and still keeps its blue: colours are stored as given, not
    // multiplied by alpha.
    EXPECT_EQ(read->rgba, (Bytes{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0, 255, 255, 255, 64}));
}

TEST(CursorShape, PicturesWhoseSizeDoesNotMatchTheirBytesAreRefused) {
    EXPECT_FALSE(platform::encode_rgba_png(2, 2, Bytes(12)));
    EXPECT_FALSE(platform::encode_rgba_png(0, 3, Bytes{}));
    EXPECT_TRUE(platform::encode_rgba_png(1, 1, Bytes{1, 2, 3, 4}));
}

// The pointer of a real X server, with shapes a second client sets on the root window.
class CursorShapeXFixesTest : public test::DisplayFixture {
protected:
    // A skip in the base SetUp only returns from that function, so this one has to check for it
    // and stop before it uses the server. The pointer is put at a known place, which the first
    // test reads back.
    void SetUp() override {
        DisplayFixture::SetUp();
        if (IsSkipped()) return;
        client_ = test::XCursors::open(server_->display());
        ASSERT_TRUE(client_);
        client_->move_pointer(100, 100);
    }

    std::unique_ptr<test::XCursors> client_;
};

TEST_F(CursorShapeXFixesTest, AShapeSetOnTheServerArrivesAsThePngsPixels) {
    auto source = platform::system_cursor_source();
    const auto before = source->cursor_info();
    ASSERT_TRUE(before) << before.error().chain_text();
    EXPECT_EQ(before->x, 100);
    EXPECT_EQ(before->y, 100);
    EXPECT_TRUE(before->showing);

    // Opaque red, clear, half-covering premultiplied red (straight: 128, 0, 0 at alpha 128), and
    // opaque white with a clear row below.
    const auto cursor = client_->make(2, 3, {0xFFFF0000, 0x00000000, 0x80400000, 0xFFFFFFFF, 0, 0}, 1, 2);
    client_->show(cursor);
    const auto info = source->cursor_info();
    ASSERT_TRUE(info);
    // A changed handle is how a caller learns of a new shape; cursor_shape then fetches the
    // picture that belongs to it.
    EXPECT_NE(info->handle, before->handle);

    const auto image = cursor_shape(*source, info->handle);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 2u);
    EXPECT_EQ(image->height, 3u);
    EXPECT_EQ(image->hot_x, 1u);
    EXPECT_EQ(image->hot_y, 2u);
    const auto read = test::read_png(image->png);
    ASSERT_TRUE(read);
    // The third pixel was given as red 0x40, or 64, at alpha 128. Undoing the multiplication gives
    // 64 * 255 / 128 = 127.5, rounded to 128.
    EXPECT_EQ(read->rgba, (Bytes{255, 0, 0, 255, 0, 0, 0, 0, 128, 0, 0, 128, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CursorShapeXFixesTest, AShapeShownAgainKeepsItsHandleAndAStaleHandleHasNoPicture) {
    auto source = platform::system_cursor_source();
    ASSERT_TRUE(source->cursor_info());
    const auto first = client_->make(1, 1, {0xFF0000FF}, 0, 0);
    const auto second = client_->make(1, 1, {0xFF00FF00}, 0, 0);
    client_->show(first);
    const auto first_handle = source->cursor_info()->handle;
    client_->show(second);
    const auto second_handle = source->cursor_info()->handle;
    EXPECT_NE(first_handle, second_handle);
    // The server keeps only the picture on show.
    EXPECT_FALSE(cursor_shape(*source, first_handle));
    client_->show(first);
    // The same cursor comes back under its old handle, so a handle can serve as the key for shapes
    // seen before.
    EXPECT_EQ(source->cursor_info()->handle, first_handle);
    const auto image = cursor_shape(*source, first_handle);
    ASSERT_TRUE(image);
    EXPECT_EQ(test::read_png(image->png)->rgba, (Bytes{0, 0, 255, 255}));
}

}  // namespace
}  // namespace corvane::host
