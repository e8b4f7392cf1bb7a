// Places for glyphs in a texture's rows: none overlaps another or leaves the rows given; glyphs of
// near heights share shelves, so a face's glyphs take hardly more rows than their area; and once
// the rows are used, a place comes again only when rows are added.
#include <gtest/gtest.h>

#include <vector>

#include "window/atlas_shelves.hpp"

namespace corvane::client {
namespace {

struct Placed {
    int x, y, width, height;
};

bool overlap(const Placed& a, const Placed& b) {
    return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

TEST(AtlasShelves, PlacesNeverOverlapAndStayInTheirRows) {
    AtlasShelves shelves(256, 40, 1024);
    std::vector<Placed> placed;
    // Glyphs of three faces' sizes, and now and then a low one (a dash) or a tall one.
    for (int i = 0; i < 600; ++i) {
        const int height = i % 17 == 0 ? 2 : i % 29 == 0 ? 31 : 11 + (i * 7) % 12;
        const int width = 3 + (i * 5) % 19;
        const auto place = shelves.place(width, height);
        ASSERT_TRUE(place) << i;
        const Placed glyph{place->x, place->y, width, height};
        EXPECT_GE(glyph.x, 0);
        EXPECT_LE(glyph.x + width, 256);
        EXPECT_GE(glyph.y, 40) << "above the rows given";
        EXPECT_LE(glyph.y + height, shelves.used_bottom());
        for (const Placed& other : placed) ASSERT_FALSE(overlap(glyph, other)) << i;
        placed.push_back(glyph);
    }
    EXPECT_LE(shelves.used_bottom(), 1024);
}

TEST(AtlasShelves, GlyphsOfNearHeightsShareShelves) {
    // 1,000 ideographs of a face, 13 to 15 pixels high and 14 to 16 wide: shelves of one height,
    // filled to the edge.
    AtlasShelves shelves(2048, 0, 4096);
    long area = 0;
    for (int i = 0; i < 1000; ++i) {
        const int width = 14 + i % 3;
        const int height = 13 + (i / 3) % 3;
        ASSERT_TRUE(shelves.place(width, height));
        area += long(width) * 16;
    }
    EXPECT_LE(shelves.used_bottom(), area / 2048 + 16);
}

TEST(AtlasShelves, APlaceComesAgainOnlyWhenRowsAreAdded) {
    AtlasShelves shelves(64, 0, 32);
    int placed = 0;
    while (shelves.place(16, 16)) ++placed;
    EXPECT_EQ(placed, 8) << "two shelves of four";
    EXPECT_FALSE(shelves.place(16, 16));
    EXPECT_FALSE(shelves.place(65, 4)) << "wider than the texture";
    shelves.extend(64);
    const auto after = shelves.place(16, 16);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (AtlasShelves::Place{0, 32}));
}

}  // namespace
}  // namespace corvane::client
