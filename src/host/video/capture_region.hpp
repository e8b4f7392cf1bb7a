#pragma once

#include <optional>

namespace corvane::host {

// A part of the desktop image: fractions of its width (x, width) and height (y, height).
struct RegionRect {
    double x = 0;
    double y = 0;
    double width = 1;
    double height = 1;

    friend bool operator==(const RegionRect&, const RegionRect&) = default;
};

// The part of the desktop to stream; none streams the whole desktop image.
using CaptureRegion = std::optional<RegionRect>;

}  // namespace corvane::host
