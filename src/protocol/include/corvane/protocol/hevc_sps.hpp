#pragma once

#include <cstdint>
#include <optional>
#include <span>

// The picture size an HEVC sequence parameter set declares, read from its first fields: what a
// client checks a frame's announced size against before a decoder sees the stream.
namespace corvane::protocol {

struct SequencePictureSize {
    // The coded picture, in luma samples: a whole number of the encoder's coding blocks.
    std::uint32_t coded_width = 0;
    std::uint32_t coded_height = 0;
    // What the conformance window leaves of it to be shown (the coded size without a window).
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    friend bool operator==(const SequencePictureSize&, const SequencePictureSize&) = default;
};

// Whether the NAL unit (its two-byte header included) is a sequence parameter set.
bool is_sequence_parameter_set(std::span<const std::uint8_t> unit);

// The size a sequence parameter set of the base layer declares; none for any other unit, for one
// that ends before its conformance window, and for a window that leaves nothing to show.
std::optional<SequencePictureSize> sequence_picture_size(std::span<const std::uint8_t> unit);

}  // namespace corvane::protocol
