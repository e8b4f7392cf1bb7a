#pragma once

#include <optional>
#include <vector>

#include "corvane/platform/pane_window.hpp"
#include "draw/pane_painter.hpp"
#include "tray_effect.hpp"
#include "tray_state.hpp"

// The status window and the pairing pane as records and decisions: their look, where they go,
// how tall they are, and what the pointer does on their buttons. The windows themselves are the
// platform's; `TrayPanes` joins the two.
namespace corvane::tray {

struct Pane {
    PaneKind kind = PaneKind::StatusWindow;
    std::unique_ptr<platform::PaneWindow> window;
    std::optional<PaneFonts> fonts{};
    int fonts_dpi = 0;  // the DPI the fonts were made for
    std::optional<int> height_limit{};
    int view_height = 0;
    int content_height = 0;
    int scroll = 0;
    std::optional<PaneAction> hover{};
    std::optional<PaneAction> pressed{};
    std::vector<HitZone> zones{};
    bool tracking_leave = false;
};

// The window's title and style for the kind; `icon_mode` says whether the tray shows an icon.
platform::PaneWindowLook pane_look(PaneKind kind, bool icon_mode);

// The client width in DIPs: 520 for the status window, 600 for the pairing pane.
int pane_client_width_dips(PaneKind kind);

// Lengths of the window's geometry (not of its drawing): n × scale truncated toward zero, NaN as 0.
int truncated_pixels(double dips, double scale);

// What the tray's state gives the pane's drawing now.
PaneView pane_view(const Pane& pane, const TrayState& state, TrayClock::time_point now);

bool approve_ready(const TrayState& state, TrayClock::time_point now);

// The action of the first enabled zone that holds the point, in drawing order.
std::optional<PaneAction> hit_action(const std::vector<HitZone>& zones, int x, int y);

struct PointerOutcome {
    bool repaint = false;                // hover or pressed changed
    std::optional<PaneAction> act{};     // released over the zone where it was pressed
};

// The pointer's hover and press on a pane: a button acts on release over the same button where
// it was pressed; a disabled one is never hovered or pressed.
PointerOutcome pane_pointer(Pane& pane, const platform::PaneInput& input);

// Carries out a pane button's action: commands queued for the host, effects returned.
std::vector<TrayEffect> carry_out_pane_action(TrayState& state, const PaneAction& action, TrayClock::time_point now);

// The close box: the status window hides, the pairing pane acts as Done.
std::vector<TrayEffect> close_pane(TrayState& state, PaneKind kind);

// A wheel turn: one notch (120) moves 48 DIPs, within the content.
void scroll_pane(Pane& pane, int delta, double scale);

// Where a pane that is not yet visible goes: the pairing pane of an icon tray to the work
// area's bottom-right corner, inset by the margin; the pairing pane of another tray to the
// centre; the status window stays where it is.
platform::ScreenRect placed_rect(PaneKind kind, bool icon_mode, platform::ScreenRect work, platform::ScreenRect window, int margin);

// The pane's window after its height changed: the pairing pane of an icon tray keeps its
// bottom-right corner; others keep their left edge and top, moving up only as far as the work
// area's bottom margin asks, never above its top.
platform::ScreenRect refitted_rect(PaneKind kind, bool icon_mode, platform::ScreenRect work, platform::ScreenRect window,
                                   int width, int height, int margin);

// The work area when the system gives none.
inline constexpr platform::ScreenRect kFallbackWorkArea{0, 0, 1280, 720};

}  // namespace corvane::tray
