#pragma once

#include <vector>

#include "corvane/platform/synthetic_pen.hpp"

// The Linux pen is a virtual tablet through uinput (linux/uinput_pen.hpp), or none where
// /dev/uinput cannot be opened. A test that calls `reset_synthetic_pen_record` makes this
// process's pens record what they are asked instead, for the host's pen tests.
namespace corvane::platform {

struct SyntheticPenRecord {
    bool refuse_devices = false;  // creating a device fails, as on a system without pen support
    bool refuse_frames = false;   // every frame is refused
    int devices_made = 0;
    int devices_destroyed = 0;
    std::vector<PenPointerInput> frames{};  // the frames taken, in order, the last `kKeptPenFrames` of them
};

inline constexpr std::size_t kKeptPenFrames = 4096;

// A copy of the record as it stands.
SyntheticPenRecord read_synthetic_pen_record();
// Starts the record again from `start` (its two switches, usually); from now on this process's
// pens are recorded ones.
void reset_synthetic_pen_record(SyntheticPenRecord start = {});
// Back to this system's own pens.
void forget_synthetic_pen_record();

}  // namespace corvane::platform
