#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "corvane/protocol/video_frame.hpp"
#include "media/decoded_picture.hpp"
#include "support/x265_stream.hpp"

#include "golden_colours.hpp"

// Real streams for the decoder: pictures of four flat quadrants, encoded losslessly by libx265,
// so that every decoded pixel can be checked against the hand-worked colours.
namespace corvane::client::testing {

using Quadrants = std::array<ColourCase, 4>;

// Picture i shows the quadrants turned by i places (top left, top right, bottom left, bottom
// right), so that neighbouring pictures differ everywhere. Ten-bit pictures carry the colours in
// their top 8 bits.
std::vector<test::YuvPicture> quadrant_pictures(std::uint32_t width, std::uint32_t height, test::SampleFormat format,
                                                const Quadrants& colours, std::size_t count);

// The colour case that quadrant q of picture i shows.
const ColourCase& quadrant_colour(const Quadrants& colours, std::size_t picture, std::size_t quadrant);

// Encodes the pictures; an encoder failure fails the test and gives no frames.
std::vector<protocol::VideoFrame> encode(const test::X265Stream& stream, const std::vector<test::YuvPicture>& pictures);

// Every pixel of the RGBA picture is its quadrant's colour through the studio or full matrix.
void expect_quadrants(const DecodedPicture& picture, const Quadrants& colours, std::size_t index, bool full_range);

// Four colours whose studio and full readings all differ.
inline constexpr Quadrants kSomeColours{kColours[5], kColours[6], kColours[7], kColours[11]};

}  // namespace corvane::client::testing
