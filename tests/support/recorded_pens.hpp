#pragma once

#include <utility>

#include "linux/synthetic_pen_linux.hpp"

namespace corvane::test {

// While it lives, the synthetic pens a test makes are recorded (from `start`) instead of made
// through uinput. Its end stops the recording, so that a later test in the same program makes a
// real pen, or none, as this machine allows.
class RecordedPens {
public:
    explicit RecordedPens(platform::SyntheticPenRecord start = {}) {
        platform::reset_synthetic_pen_record(std::move(start));
    }
    ~RecordedPens() { platform::forget_synthetic_pen_record(); }
    RecordedPens(const RecordedPens&) = delete;
    RecordedPens& operator=(const RecordedPens&) = delete;
};

}  // namespace corvane::test
