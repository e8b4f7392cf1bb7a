// The rule that lets the window's picture be drawn without filtering: one texel on each pixel's
// centre.
#include <gtest/gtest.h>

#include "linux/opaque_pictures.hpp"

namespace corvane::platform {
namespace {

TEST(OpaquePicturesMapping, APixelForATexelOnlyAtScaleOneOnWholePixels) {
    const struct {
        const char* what;
        // The first four numbers are the left, top, right and bottom edges in pixels; the last
        // four are the same edges of the source as fractions of the picture.
        QuadMapping quad;
        bool exact;
    } cases[] = {
        {"a 1920x1080 picture at 0,22", {{0, 22, 1920, 1102}, {0, 0, 1, 1}}, true},
        {"the same a tenth of a pixel lower", {{0, 22.1f, 1920, 1102.1f}, {0, 0, 1, 1}}, false},
        {"the same one pixel narrower", {{0, 22, 1919, 1102}, {0, 0, 1, 1}}, false},
        {"twice the size", {{0, 0, 3840, 2160}, {0, 0, 1, 1}}, false},
        {"the right half, zoomed to the whole", {{0, 0, 1920, 1080}, {0.5f, 0, 1, 1}}, false},
        {"the right half at its own size", {{100, 0, 1060, 1080}, {0.5f, 0, 1, 1}}, true},
        {"mirrored", {{0, 0, 1920, 1080}, {1, 0, 0, 1}}, false},
    };
    // The picture is always 1920x1080. The right half covers 0.5 * 1920 = 960 texels, so 960
    // pixels (100 to 1060) match exactly, while 1920 pixels would stretch it twofold.
    for (const auto& c : cases) EXPECT_EQ(maps_pixel_for_texel(c.quad, 1920, 1080), c.exact) << c.what;
}

}  // namespace
}  // namespace corvane::platform
