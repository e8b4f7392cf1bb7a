#pragma once

#include "corvane/platform/window_host.hpp"
#include "window/app.hpp"
#include "window/text_styles.hpp"

// The central area while a session is shown: the host's picture placed by the session's scale
// and zoom, or a waiting text, and the short notice.
namespace corvane::client {

struct Area {
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    float width() const { return right - left; }
    float height() const { return bottom - top; }
    friend bool operator==(const Area&, const Area&) = default;
};

// Where the picture of `picture_width` × `picture_height` pixels goes in the area: whole inside
// it (Fit), covering it (Fill) or pixel for pixel (Native), centred; the whole area when either
// size is zero or the area is empty.
Area place_picture(const Area& area, std::uint64_t picture_width, std::uint64_t picture_height, Scale scale,
                   float pixels_per_point);

// The part of the stream's picture that shows (texture coordinates 0 to 1): the zoomed view
// inside the region the stream carries.
Area visible_part(const ZoomView& view, const std::optional<protocol::Region>& region);

// Draws the session into the current ImGui window, inside `area` (points).
void show_session_view(SessionView& view, const Area& area, float pixels_per_point, const TextStyles& text,
                       bool full_screen);

}  // namespace corvane::client
