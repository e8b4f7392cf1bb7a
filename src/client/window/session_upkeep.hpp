#pragma once

#include <optional>
#include <string>

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"

// The session's upkeep around its view, each frame the session shows: statistics for the host
// and the overlay once a second, the HDR choice, the layout of the title bar and the picture, the
// pause while minimised, the viewport asked of the host once a resize settled, resizing from the
// window's edges, the clipboard watch and the region of the host's display a zoomed view needs.
namespace corvane::client {

// The title bar's height in a window, and in full screen, points.
inline constexpr float kWindowBarHeight = 44.0f;
inline constexpr float kFullScreenBarHeight = 36.0f;
// A changed viewport waits this long for the next change before it goes to the host.
inline constexpr std::chrono::milliseconds kViewportSettling{250};
// Region requests go at most this often.
inline constexpr std::chrono::milliseconds kRegionInterval{120};
// How close to a window's edge the pointer resizes it, points.
inline constexpr float kResizeEdge = 6.0f;

// Once a second: `stats` to the host and the overlay's text.
void report_statistics(SessionView& view, SteadyTime now);

// The overlay's text of the last second's numbers.
struct StatsNumbers {
    double fps = 0;
    double kbps = 0;
    double age_ms = 0;
    double decode_ms = 0;
    std::uint32_t round_trip_ms = 0;
    std::string path{};
};
std::string stats_overlay_text(const SessionView& view, const StatsNumbers& numbers);

// Whether the picture goes through the HDR view, and the decoder's output to match.
void choose_hdr_view(SessionView& view, SteadyTime now);

// After a failure of the HDR view: drops it (the picture is tone-mapped again) and makes none
// again while the stream and the screen stay HDR.
void drop_hdr_view(SessionView& view, const Error& error);

// The title bar and the picture's place (below the bar in a window, above it in full screen), for
// a content area of `width` × `height` points.
TitleBarLayout lay_out_session(const SessionView& view, float width, float height, bool full_screen);

// The viewport the window wants of the host for that layout.
protocol::Viewport wanted_viewport(const TitleBarLayout& layout, float width, float height, bool full_screen,
                                   float pixels_per_point, const WindowOptions& options);

// The video pauses while the window is minimised.
void follow_minimised(SessionView& view, bool minimised);

// Hands a wanted viewport to the session once it stayed the same for 250 ms.
void settle_viewport(SessionView& view, const protocol::Viewport& wanted, SteadyTime now, platform::Repainter& repainter);

// Steps 1 to 3 before the view: statistics, HDR, layout, pause and viewport.
TitleBarLayout session_upkeep_before_view(SessionView& view, platform::WindowHost& window,
                                          const WindowOptions& options, SteadyTime now);

// The edge of a window without decorations the pointer is near, if any: the window resizes from
// there when the primary button goes down.
std::optional<platform::ResizeEdge> edge_near(float x, float y, float width, float height);
void resize_from_edges(platform::WindowHost& window, const platform::WindowState& state,
                       const platform::FrameInput& input);

// The clipboard's changes go to the host while the window has the focus.
void watch_clipboard(SessionView& view, bool focused);

// While zoomed, asks the host for the part of its display the view needs.
void request_region(SessionView& view, SteadyTime now);

}  // namespace corvane::client
