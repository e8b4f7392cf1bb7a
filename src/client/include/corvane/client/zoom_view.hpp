#pragma once

#include <optional>

#include "corvane/client/display_switcher.hpp"
#include "corvane/protocol/session_bodies.hpp"

// The zoomed view of the host's picture: which part the window shows, and which part of the
// host's display (a Region) it asks the host to send while zoomed.
namespace corvane::client {

// Fractions of the picture. The visible part is 1/zoom of the picture each way; its left and top
// edges `x` and `y` lie in 0..1 - 1/zoom. A new view shows the whole picture.
struct ZoomView {
    double zoom = 1.0;  // 1 to 8
    double x = 0.0;
    double y = 0.0;
    friend bool operator==(const ZoomView&, const ZoomView&) = default;
};

struct ZoomConstants {
    static constexpr double kStepFactor = 1.25;
    static constexpr double kMinZoom = 1.0;
    static constexpr double kMaxZoom = 8.0;
    // At or below this the view counts as not zoomed.
    static constexpr double kZoomedThreshold = 1.0001;
    // A value counts as changed when it moved by more than this.
    static constexpr double kChangeTolerance = 1e-9;
    // How close to the visible part's edge the host's pointer may come, times the visible size.
    static constexpr double kPointerMargin = 0.04;
    // The region asked for, and how far it reaches before the visible part, times the visible size.
    static constexpr double kRegionSize = 1.5;
    static constexpr double kRegionLead = 0.25;
    static constexpr double kWholeDisplay = 0.999;
    static constexpr double kRegionTolerance = 5e-4;
    // A region this many times wider than wanted is too coarse for the view.
    static constexpr double kRegionOversize = 1.34;
};

// Zooms by `steps` steps of 1.25 (positive in) within 1 to 8, keeping the picture point `anchor`
// at `place` (fractions of the visible area). Gives whether the view changed.
bool view_zoom_by(ZoomView& view, double steps, Point anchor, Point place);

// Back to the whole picture. Gives whether the view changed.
bool view_reset(ZoomView& view);

// Pans a zoomed view with the host's pointer (fractions of the picture), keeping it inside the
// visible part. Gives whether the view changed.
bool view_follow_point(ZoomView& view, Point previous, Point now);

// The region to ask the host for: half as large again as the visible part, around it; none when
// the whole display is wanted.
std::optional<protocol::Region> view_region_request(const ZoomView& view);

// Whether the region the host sends now still serves the view.
bool view_region_ok(const ZoomView& view, const protocol::Region& region);

}  // namespace corvane::client
