#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// HEVC access units between the encoder's Annex-B form (NAL units behind start codes) and the
// video frame's parts (parameter sets apart, the other units behind u32 big-endian lengths). Only
// the NAL unit header's type field is read.
namespace corvane::protocol {

using NalUnit = std::span<const std::uint8_t>;

// The NAL units between 00 00 01 start codes, as views into the input, in order. Bytes before the
// first start code are ignored; every unit loses its trailing zero bytes (so the leading 00 of a
// 4-byte start code stays out of the unit before it); empty units are dropped.
std::vector<NalUnit> split_annexb(std::span<const std::uint8_t> bytes);

struct SplitFrame {
    // Every VPS, then every SPS, then every PPS, each group in stream order.
    std::vector<std::vector<std::uint8_t>> parameter_sets{};
    // Every other unit but access unit delimiters, in stream order, behind its u32 length.
    std::vector<std::uint8_t> payload{};
    // A payload unit is a random-access picture (types 16 to 23).
    bool keyframe = false;

    friend bool operator==(const SplitFrame&, const SplitFrame&) = default;
};

SplitFrame split_encoded_frame(std::span<const std::uint8_t> access_unit);

// Annex B with 4-byte start codes: the parameter sets, then the payload's units. Nothing when the
// payload ends inside a length or a unit.
std::optional<std::vector<std::uint8_t>> frame_to_annexb(
    std::span<const std::vector<std::uint8_t>> parameter_sets,
    std::span<const std::uint8_t> payload);

// The same into `out`, which keeps its room from one frame to the next; false, with `out` empty,
// when the payload ends inside a length or a unit.
bool frame_to_annexb(std::span<const std::vector<std::uint8_t>> parameter_sets, std::span<const std::uint8_t> payload,
                     std::vector<std::uint8_t>& out);

}  // namespace corvane::protocol
