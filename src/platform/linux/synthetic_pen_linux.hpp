#pragma once

#include <vector>

#include "corvane/platform/synthetic_pen.hpp"

// The Linux pen is a virtual tablet through uinput (linux/uinput_pen.hpp), or none where
// /dev/uinput cannot be opened. While a test holds a `SyntheticPenRecording`, this process's
// pens record what they are asked instead, for the host's pen tests; the system's own pens come
// back when it goes, so no test leaves recorded pens to the tests after it.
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

// Recorded pens while it lives, the record starting from `start` (its two switches, usually).
// One at a time in a process.
class SyntheticPenRecording {
public:
    explicit SyntheticPenRecording(SyntheticPenRecord start = {});
    ~SyntheticPenRecording();
    SyntheticPenRecording(const SyntheticPenRecording&) = delete;
    SyntheticPenRecording& operator=(const SyntheticPenRecording&) = delete;

    // Starts the record again from `start`.
    void restart(SyntheticPenRecord start = {});
};

}  // namespace corvane::platform
