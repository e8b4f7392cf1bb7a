#pragma once

#include <optional>
#include <string>

#include "corvane/hosting/host_on_this_pc.hpp"
#include "window/session_view.hpp"
#include "window/text_styles.hpp"
#include "window/window_look.hpp"

// The panel of the host on this PC beside or above the host list, shown only when the window
// holds a hosting controller.
namespace corvane::client {

// The panel's fill and its inner margin on every side.
inline constexpr Rgba kHostOnThisPcFill{30, 31, 36, 255};
inline constexpr float kHostOnThisPcMargin = 18.0f;

struct HostListLayout {
    Area panel;
    Area list;
    friend bool operator==(const HostListLayout&, const HostListLayout&) = default;
};

// A window at least 860 points wide has the panel at its right, 340 points wide; a narrower one
// has it on top, half of the height high. The list takes the rest.
HostListLayout host_list_layout(float width, float height);

// The panel's content for the host's state: what the user asked of the host, if anything. The
// set-up cards and the status panel draw here; until they do, the panel stays empty and asks
// nothing.
std::optional<hosting::HostingRequest> draw_host_on_this_pc(const hosting::HostingState& state,
                                                             std::optional<std::string>& remove_armed,
                                                             const TextStyles& text);

}  // namespace corvane::client
