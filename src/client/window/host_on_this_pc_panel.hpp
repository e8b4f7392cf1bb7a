#pragma once

#include <array>
#include <cstdint>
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

// What the panel keeps between frames: "Not now" hides the set-up card until "Set up…" brings it
// back; the device whose "Remove" was clicked once waits for the second click.
struct ThisPcPanelState {
    bool& not_now;
    std::optional<std::string>& remove_armed;
};

// The ImGui window the panel draws in.
inline constexpr const char* kHostOnThisPcPanel = "##host-on-this-pc";

// The whole panel for one frame, from the host's state: the set-up cards, then the host's
// condition with its devices and settings. Gives what the user asked of the host, at most one
// request: of several in a frame the last one wins.
std::optional<hosting::HostingRequest> draw_this_pc_panel(const hosting::HostingState& state, ThisPcPanelState panel,
                                                          const TextStyles& text);

// The set-up card or the installed card at the top of the panel, when one applies.
void draw_setup_cards(const hosting::HostingState& state, bool& not_now,
                      std::optional<hosting::HostingRequest>& request, const TextStyles& text);

// The choices of "End idle sessions", minutes (0: never).
inline constexpr std::array<std::uint32_t, 6> kIdleMinutesChoices{0, 5, 10, 15, 30, 60};
// The idle choice's text: "Never" for 0, else "After {} minutes".
std::string idle_minutes_text(std::uint32_t minutes);

}  // namespace corvane::client
