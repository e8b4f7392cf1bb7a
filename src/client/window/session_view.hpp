#pragma once

#include <utility>
#include <vector>

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

// The central area while a session is shown: the host's picture placed by the session's scale
// and zoom, or a waiting text; the input of the area for the host; the window shortcuts; the
// panels over the picture; the statistics and the short notice.
namespace corvane::client {

using Area = PointRect;

// Where the picture of `picture_width` × `picture_height` pixels goes in the area: whole inside
// it (Fit), covering it (Fill) or pixel for pixel (Native), centred; the whole area when either
// size is zero or the area is empty.
Area place_picture(const Area& area, std::uint64_t picture_width, std::uint64_t picture_height, Scale scale,
                   float pixels_per_point);

// The part of the stream's picture that shows (texture coordinates 0 to 1): the zoomed view
// inside the region the stream carries.
Area visible_part(const ZoomView& view, const std::optional<protocol::Region>& region);

// The points of an arc around (x, y), one every 15 degrees from `first` to `last` (inclusive)
// steps: the cradle of the title bar's microphone.
std::vector<std::pair<float, float>> arc_points(float x, float y, int first, int last);

// What one frame hands the session view.
struct SessionFrame {
    PointRect panel{};  // the central panel
    TitleBarLayout layout{};
    float pixels_per_point = 1;
    bool focused = false;
    bool full_screen = false;
    bool maximised = false;
};

// Draws the session into the current ImGui window and hands the frame's input to the host;
// true when the user asked to end the session.
bool show_session_view(SessionView& view, const SessionFrame& frame, const platform::FrameInput& input,
                       platform::WindowHost& window, const TextStyles& text);

}  // namespace corvane::client
