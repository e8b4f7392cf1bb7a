#pragma once

#include <cstdint>
#include <vector>

#include "corvane/protocol/pen_sample.hpp"
#include "corvane/protocol/window_bodies.hpp"

// The records the pen injection hands the system's synthetic pen device, one per step.
namespace corvane::host {

inline constexpr std::uint32_t kPointerFlagInRange = 0x00002;    // POINTER_FLAG_INRANGE
inline constexpr std::uint32_t kPointerFlagInContact = 0x00004;  // POINTER_FLAG_INCONTACT
inline constexpr std::uint32_t kPointerFlagDown = 0x10000;       // POINTER_FLAG_DOWN
inline constexpr std::uint32_t kPointerFlagUpdate = 0x20000;     // POINTER_FLAG_UPDATE
inline constexpr std::uint32_t kPointerFlagUp = 0x40000;         // POINTER_FLAG_UP
inline constexpr std::uint32_t kPenFlagBarrel = 1;               // PEN_FLAG_BARREL
inline constexpr std::uint32_t kPenFlagInverted = 2;             // PEN_FLAG_INVERTED
inline constexpr std::uint32_t kPenFlagEraser = 4;               // PEN_FLAG_ERASER

// One injection step: flags, the position as fractions of the current display (0 to 65535),
// pressure 0 to 65535, twist and tilts in degrees.
struct PenFrame {
    std::uint32_t pointer_flags = 0;
    std::uint32_t pen_flags = 0;
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint16_t pressure = 0;
    std::int8_t tilt_x = 0;
    std::int8_t tilt_y = 0;
    std::uint16_t twist = 0;

    friend bool operator==(const PenFrame&, const PenFrame&) = default;
};

// One frame per sample, in order. The pen state's current sample becomes each sample in turn
// (its flags stay), so it ends holding the last one. Called only while the pen is in range: a
// pen in contact stays in contact, any other hovers.
std::vector<PenFrame> pen_pointer_frames(std::vector<protocol::PenSample> samples,
                                         protocol::PenState& state);

}  // namespace corvane::host
