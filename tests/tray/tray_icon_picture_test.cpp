#include "corvane/tray/tray_icon_picture.hpp"

#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace corvane::tray {
namespace {

struct Pixel {
    std::uint8_t b, g, r, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "bgra(" << int(p.b) << ", " << int(p.g) << ", " << int(p.r) << ", " << int(p.a) << ")";
}

Pixel pixel_at(const std::vector<std::uint8_t>& picture, std::uint32_t size, std::uint32_t x, std::uint32_t y) {
    const auto* p = &picture[(std::size_t{y} * size + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

constexpr std::uint32_t kWhite = 0xFFFFFF;
constexpr std::uint32_t kGrey = 0x202020;

// Pixel (10, 10) of a 16-pixel picture lies wholly inside the front screen (its samples span
// 0.633 to 0.680 of the side both ways; the front screen spans 0.30 to 0.96 across and 0.36
// to 0.90 down). Pixel (1, 5) lies wholly in the back screen's left outline: its samples span
// 0.070 to 0.117 across, between the back screen's edge at 0.04 and 0.04 + 0.085 inside it,
// and mid-height, far from the front screen.
struct KindCase {
    const char* name;
    std::uint8_t kind;
    Pixel front;
    Pixel outline;
};

TEST(TrayIconPicture, EachKindColoursTheFrontScreenAndKeepsTheOutlineInTheGivenColour) {
    const KindCase cases[] = {
        {"off, faded to 0.45", 0, {0xFF, 0xFF, 0xFF, 115}, {0xFF, 0xFF, 0xFF, 115}},
        {"idle, the given colour", 1, {0xFF, 0xFF, 0xFF, 255}, {0xFF, 0xFF, 0xFF, 255}},
        {"session, green", 2, {0x50, 0xB9, 0x3F, 255}, {0xFF, 0xFF, 0xFF, 255}},
        {"asking, amber", 3, {0x30, 0xA0, 0xF0, 255}, {0xFF, 0xFF, 0xFF, 255}},
        {"an unknown kind draws as off", 4, {0xFF, 0xFF, 0xFF, 115}, {0xFF, 0xFF, 0xFF, 115}},
        {"255 draws as off", 255, {0xFF, 0xFF, 0xFF, 115}, {0xFF, 0xFF, 0xFF, 115}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto picture = draw_tray_icon(16, c.kind, kWhite);
        ASSERT_EQ(picture.size(), 16u * 16u * 4u);
        EXPECT_EQ(pixel_at(picture, 16, 10, 10), c.front);
        EXPECT_EQ(pixel_at(picture, 16, 1, 5), c.outline);
    }
}

TEST(TrayIconPicture, UnknownKindsDrawTheOffPictureWhole) {
    EXPECT_EQ(draw_tray_icon(32, 4, kGrey), draw_tray_icon(32, 0, kGrey));
    EXPECT_EQ(draw_tray_icon(32, 255, kGrey), draw_tray_icon(32, 0, kGrey));
    EXPECT_NE(draw_tray_icon(32, 1, kGrey), draw_tray_icon(32, 0, kGrey));
}

TEST(TrayIconPicture, CornersAreTransparentAtEverySizeInUse) {
    for (const std::uint32_t size : {16u, 20u, 24u, 32u, 48u}) {
        for (const std::uint8_t kind : {0, 1, 2, 3}) {
            const auto picture = draw_tray_icon(size, kind, kWhite);
            for (const auto& [x, y] : std::array<std::pair<std::uint32_t, std::uint32_t>, 4>{
                     {{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}}}) {
                EXPECT_EQ(pixel_at(picture, size, x, y), (Pixel{0, 0, 0, 0})) << size << " pixels, kind " << int(kind);
            }
        }
    }
}

// At 15 pixels the front screen's bottom edge (0.90 of the side) falls at 13.5 pixels: row 13's
// upper two sample rows are inside it, its lower two below it, and nothing else is there.
TEST(TrayIconPicture, APartlyCoveredPixelKeepsItsColourAndTakesItsShareOfAlpha) {
    const auto picture = draw_tray_icon(15, 2, kWhite);
    EXPECT_EQ(pixel_at(picture, 15, 9, 13), (Pixel{0x50, 0xB9, 0x3F, 128}));
    const auto faded = draw_tray_icon(15, 0, kGrey);
    EXPECT_EQ(pixel_at(faded, 15, 9, 13), (Pixel{0x20, 0x20, 0x20, 57}));  // 8/16 of 0.45 of 255
}

TEST(TrayIconPicture, SizeZeroIsAnEmptyPicture) { EXPECT_TRUE(draw_tray_icon(0, 1, kWhite).empty()); }

}  // namespace
}  // namespace corvane::tray
