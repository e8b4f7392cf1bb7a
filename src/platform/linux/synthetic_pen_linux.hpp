#pragma once

#include <vector>

#include "corvane/platform/synthetic_pen.hpp"

// X11 has no synthetic pen: the Linux pen device only records what it is asked, for tests.
namespace corvane::platform {

struct SyntheticPenRecord {
    bool refuse_devices = false;  // creating a device fails, as on a system without pen support
    bool refuse_frames = false;   // every frame is refused
    int devices_made = 0;
    int devices_destroyed = 0;
    std::vector<PenPointerInput> frames{};  // every frame taken, in order
};

// A copy of the record as it stands.
SyntheticPenRecord read_synthetic_pen_record();
// Starts the record again from `start` (its two switches, usually).
void reset_synthetic_pen_record(SyntheticPenRecord start = {});

}  // namespace corvane::platform
