#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/platform/pixel_rect.hpp"

// Which of a pen's strokes belong to the host's picture. A stroke that starts inside the
// picture's rectangle is the host's until the pen is lifted, even when it leaves the rectangle;
// one that starts outside never is. While the pen hovers, each reading decides afresh.
namespace corvane::platform {

// One reading of the pen as the system reports it, in the window's client pixels.
struct PenReading {
    double x = 0;
    double y = 0;
    std::optional<float> pressure{};  // 0 to 1; none when the pen reports no pressure
    float tilt_x = 0;                 // degrees, -90 to 90
    float tilt_y = 0;
    float rotation = 0;  // degrees, 0 to 359
    bool in_range = false;
    bool contact = false;
    bool eraser = false;  // inverted, or the eraser pressed
    bool barrel = false;
};

// One reading for the window: `active` when the pen is in range and its stroke is the host's.
struct PenInput {
    double x = 0;
    double y = 0;
    float pressure = 0;  // a pen without pressure gives 1 while touching, 0 otherwise
    float tilt_x = 0;
    float tilt_y = 0;
    float rotation = 0;
    bool active = false;
    bool contact = false;
    bool eraser = false;
    bool barrel = false;
    friend bool operator==(const PenInput&, const PenInput&) = default;
};

class PenTracker {
public:
    // Where the picture is now; none claims no new stroke (one already claimed goes on).
    void set_picture(std::optional<PixelRect> picture) { picture_ = picture; }

    // Keeps the reading when it belongs to a claimed stroke (the one that ends a stroke too, as
    // inactive). True when the reading is the host's and the window must not act on it as well.
    bool track(const PenReading& reading);

    // The inputs kept since the last call, oldest first.
    std::vector<PenInput> take();

private:
    std::optional<PixelRect> picture_{};
    bool stroke_active_ = false;
    bool last_contact_ = false;
    std::vector<PenInput> inputs_{};
};

}  // namespace corvane::platform
