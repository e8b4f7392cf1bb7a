/*
 * Keeps the zoomed part of the picture as a zoom factor and a top-left corner in fractions of the
 * picture, so 1 / zoom is the visible share. Zooming, resetting and following the pointer all
 * write the view through one helper that reports a noticeable change. The region functions only
 * read the view, to work out what to request and whether a given region still serves.
 */
#include "corvane/client/zoom_view.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::client {

namespace {

using C = ZoomConstants;

// Clamps without the precondition of std::clamp, so that an upper bound below the lower one
// gives the lower bound instead of undefined behaviour.
double held(double value, double low, double high) { return std::max(low, std::min(value, high)); }

bool moved(double before, double after) { return std::abs(after - before) > C::kChangeTolerance; }

bool zoomed(const ZoomView& view) { return view.zoom > C::kZoomedThreshold; }

bool store(ZoomView& view, ZoomView next) {
    const bool changed = moved(view.zoom, next.zoom) || moved(view.x, next.x) || moved(view.y, next.y);
    // Stored even when the result is false, so steps below the tolerance still add up in the view.
    view = next;
    return changed;
}

// Whether a region of the wanted size would cover (nearly) the whole display anyway.
bool region_nearly_whole(const ZoomView& view) { return C::kRegionSize / view.zoom >= C::kWholeDisplay; }

}  // namespace

bool view_zoom_by(ZoomView& view, double steps, Point anchor, Point place) {
    double zoom = held(view.zoom * std::pow(C::kStepFactor, steps), C::kMinZoom, C::kMaxZoom);
    // Snaps to the minimum, as the other functions treat a zoom at or below the threshold as not
    // zoomed.
    if (zoom <= C::kZoomedThreshold) zoom = C::kMinZoom;
    // Puts the anchor under the place: anchor 0.6, place 0.5 and zoom 2 give 0.6 - 0.5 * 0.5 =
    // 0.35.
    const double visible = 1.0 / zoom;
    const double fx = held(place.x, 0.0, 1.0);
    const double fy = held(place.y, 0.0, 1.0);
    return store(view, ZoomView{
                           .zoom = zoom,
                           .x = held(anchor.x - fx * visible, 0.0, 1.0 - visible),
                           .y = held(anchor.y - fy * visible, 0.0, 1.0 - visible),
                       });
}

bool view_reset(ZoomView& view) { return store(view, ZoomView{}); }

bool view_follow_point(ZoomView& view, Point previous, Point now) {
    if (!zoomed(view)) return false;
    const double visible = 1.0 / view.zoom;
    // The furthest the corner can go: at zoom 2 it is 0.5, so a pointer move of 0.2 shifts the
    // view by 0.1.
    const double room = 1.0 - visible;
    // Moving with the pointer: one sweep of the pointer across the picture sweeps the view
    // across it too.
    double x = held(view.x + (now.x - previous.x) * room, 0.0, room);
    double y = held(view.y + (now.y - previous.y) * room, 0.0, room);
    const double margin = C::kPointerMargin * visible;
    if (now.x < x + margin) {
        x = now.x - margin;
    } else if (now.x > x + visible - margin) {
        x = now.x - visible + margin;
    }
    if (now.y < y + margin) {
        y = now.y - margin;
    } else if (now.y > y + visible - margin) {
        y = now.y - visible + margin;
    }
    // Held again because the margin can push the corner outside: a pointer at 0 gives -margin,
    // which becomes 0.
    return store(view, ZoomView{.zoom = view.zoom, .x = held(x, 0.0, room), .y = held(y, 0.0, room)});
}

std::optional<protocol::Region> view_region_request(const ZoomView& view) {
    if (!zoomed(view) || region_nearly_whole(view)) return std::nullopt;
    const double size = C::kRegionSize / view.zoom;
    const double lead = C::kRegionLead / view.zoom;
    return protocol::Region{
        .x = held(view.x - lead, 0.0, 1.0 - size),
        .y = held(view.y - lead, 0.0, 1.0 - size),
        .width = size,
        .height = size,
    };
}

// When zoomed, the region must cover the visible part within the tolerance, and its width must not
// be too large for the current zoom.
bool view_region_ok(const ZoomView& view, const protocol::Region& region) {
    if (!zoomed(view) || region_nearly_whole(view)) return region.width >= C::kWholeDisplay;
    const double visible = 1.0 / view.zoom;
    const double t = C::kRegionTolerance;
    return view.x >= region.x - t && view.y >= region.y - t && region.x + region.width + t >= view.x + visible &&
           region.y + region.height + t >= view.y + visible &&
           region.width <= C::kRegionOversize * C::kRegionSize / view.zoom;
}

}  // namespace corvane::client
