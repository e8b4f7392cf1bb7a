#pragma once

#include <cstdint>
#include <memory>

#include "corvane/base/error.hpp"

// A pen device the process makes for itself, so that programs see pen input (pressure, tilt,
// rotation, eraser, barrel button) rather than a mouse: Windows' synthetic pointer device of
// the pen type. On Linux a virtual tablet made through uinput; where that cannot be made there is
// no pen device, and a client's pen stays a pointer.
namespace corvane::platform {

// One pen pointer record (POINTER_TYPE_INFO of type PT_PEN), with what the injection sets.
struct PenPointerInput {
    static constexpr std::uint32_t kMaskPressure = 0x1;  // PEN_MASK_PRESSURE
    static constexpr std::uint32_t kMaskRotation = 0x2;  // PEN_MASK_ROTATION
    static constexpr std::uint32_t kMaskTiltX = 0x4;     // PEN_MASK_TILT_X
    static constexpr std::uint32_t kMaskTiltY = 0x8;     // PEN_MASK_TILT_Y

    std::uint32_t pointer_flags = 0;  // POINTER_FLAG_*
    // Pixel location relative to the virtual screen's top-left corner.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t pen_flags = 0;  // PEN_FLAG_*
    std::uint32_t pen_mask = 0;
    std::uint32_t pressure = 0;  // 0 to 1024
    std::uint32_t rotation = 0;  // degrees
    std::int32_t tilt_x = 0;     // degrees
    std::int32_t tilt_y = 0;     // degrees

    friend bool operator==(const PenPointerInput&, const PenPointerInput&) = default;
};

// The device lives as long as the object (DestroySyntheticPointerDevice when it goes).
class SyntheticPen {
public:
    virtual ~SyntheticPen() = default;
    // One frame of the one pen (InjectSyntheticPointerInput with a single record).
    virtual Status inject(const PenPointerInput& frame) = 0;
};

// A pen device for at most one contact with the system's default feedback, or the system's
// refusal.
Result<std::unique_ptr<SyntheticPen>> create_synthetic_pen();

}  // namespace corvane::platform
