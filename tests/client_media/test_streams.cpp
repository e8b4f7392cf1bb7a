/*
 * Builds flat-colour pictures, has them encoded, and checks decoded RGBA pixels against the same
 * colour table. Painting and checking both choose a colour through one rotation rule, so the index
 * given to the check must be the picture's position in the painted sequence.
 */
#include "test_streams.hpp"

#include <gtest/gtest.h>

namespace corvane::client::testing {

const ColourCase& quadrant_colour(const Quadrants& colours, std::size_t picture, std::size_t quadrant) {
    // The modulo wraps the turn: quadrant 3 of picture 1 reads colours[(3 + 1) % 4], the first
    // colour.
    return colours[(quadrant + picture) % colours.size()];
}

std::vector<test::YuvPicture> quadrant_pictures(std::uint32_t width, std::uint32_t height, test::SampleFormat format,
                                                const Quadrants& colours, std::size_t count) {
    // Ten-bit samples are the 8-bit codes times four, so 235 becomes 940.
    const int shift = format == test::SampleFormat::Yuv420Ten ? 2 : 0;
    const auto sample = [shift](std::uint8_t value) { return static_cast<std::uint16_t>(value << shift); };
    std::vector<test::YuvPicture> pictures;
    for (std::size_t i = 0; i < count; ++i) {
        test::YuvPicture picture = test::flat_picture(width, height, format, 0, 0, 0);
        const auto fill = [&](std::vector<std::uint16_t>& plane, std::uint32_t w, std::uint32_t h, auto value_of) {
            for (std::uint32_t y = 0; y < h; ++y) {
                for (std::uint32_t x = 0; x < w; ++x) {
                    // Each plane is halved by its own size. With 4:2:0 chroma, width and height
                    // should be multiples of 4: at width 6 luma splits at column 3, but chroma
                    // splits at its column 1, which is luma column 2.
                    const std::size_t quadrant = (y < h / 2 ? 0 : 2) + (x < w / 2 ? 0 : 1);
                    plane[std::size_t{y} * w + x] = sample(value_of(quadrant_colour(colours, i, quadrant).in));
                }
            }
        };
        const std::uint32_t cw = picture.chroma_width(format);
        const std::uint32_t ch = picture.chroma_height(format);
        fill(picture.y, width, height, [](const Yuv& c) { return c.y; });
        fill(picture.cb, cw, ch, [](const Yuv& c) { return c.cb; });
        fill(picture.cr, cw, ch, [](const Yuv& c) { return c.cr; });
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

std::vector<protocol::VideoFrame> encode(const test::X265Stream& stream, const std::vector<test::YuvPicture>& pictures) {
    auto frames = test::encode_frames(stream, pictures);
    if (!frames) {
        // ASSERT macros need a void function, hence a recorded failure and an empty result.
        ADD_FAILURE() << "the test stream was not made: " << frames.error().chain_text();
        return {};
    }
    return std::move(*frames);
}

void expect_quadrants(const DecodedPicture& picture, const Quadrants& colours, std::size_t index, bool full_range) {
    // Guards the raw pointer reads below; a failed ASSERT leaves only this helper, and the calling
    // test carries on.
    ASSERT_EQ(picture.rgba.size(), picture.width * picture.height * 4);
    for (std::size_t y = 0; y < picture.height; ++y) {
        for (std::size_t x = 0; x < picture.width; ++x) {
            const std::size_t quadrant = (y < picture.height / 2 ? 0 : 2) + (x < picture.width / 2 ? 0 : 1);
            const ColourCase& colour = quadrant_colour(colours, index, quadrant);
            const Rgb& want = full_range ? colour.full : colour.studio;
            const std::uint8_t* px = picture.rgba.data() + (y * picture.width + x) * 4;
            ASSERT_EQ((std::array<std::uint8_t, 4>{px[0], px[1], px[2], px[3]}),
                      (std::array<std::uint8_t, 4>{want.r, want.g, want.b, 255}))
                << "picture " << index << ", " << colour.what << " at " << x << "," << y;
        }
    }
}

}  // namespace corvane::client::testing
