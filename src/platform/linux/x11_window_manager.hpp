#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include "corvane/platform/pixel_rect.hpp"

struct _XDisplay;

// What a top-level window of ours needs of the desktop's window manager, by its conventions
// (ICCCM and EWMH): whether one runs, the frame it puts around a window, a round trip through
// it, whether it holds a window minimised, and the work area of a monitor. Without a manager a
// window has no frame and nothing is waited for.
namespace corvane::platform::x11 {

struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
    friend bool operator==(const FrameExtents&, const FrameExtents&) = default;
};

// Whether a window manager has announced itself and lists the hint (an atom's name) among those
// it supports (_NET_SUPPORTED).
bool manager_supports(::_XDisplay* display, const char* hint);

// The frame the manager put, or says it would put, around the window (_NET_FRAME_EXTENTS); none
// when it has said nothing.
std::optional<FrameExtents> frame_extents(::_XDisplay* display, unsigned long window);

// Asks the manager what frame it would give the window (_NET_REQUEST_FRAME_EXTENTS) and waits
// for its answer at most `limit`. The manager handles requests in order, so once it answered it
// has also carried out every request made before this one: that makes it a round trip through
// the manager. The window must select PropertyChangeMask. Other events stay queued for their
// reader. False when no answer came in time; true at once without a manager that takes the
// request.
bool request_frame_extents(::_XDisplay* display, unsigned long window, std::chrono::milliseconds limit);

// Whether the manager holds the window minimised (WM_STATE IconicState).
bool iconic(::_XDisplay* display, unsigned long window);

// The work area inside the monitor that holds the point, or the primary monitor without a point
// (or when no monitor holds it): the RandR monitor's rectangle cut to the manager's
// _NET_WORKAREA of the current desktop. The whole screen stands for a monitor without RandR's;
// none when the screen cannot be read.
std::optional<ScreenRect> work_area(::_XDisplay* display, std::optional<std::pair<int, int>> point);

}  // namespace corvane::platform::x11
