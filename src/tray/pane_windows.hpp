#pragma once

#include "tray_effect.hpp"

// The tray's pane windows as the icon window and the effects reach them. The panes themselves
// (the status pane and the pairing pane) are drawn elsewhere; a tray without them runs with
// `no_pane_windows`.
namespace corvane::tray {

class PaneWindows {
public:
    virtual ~PaneWindows() = default;
    // Shown by the tray, whether or not the window manager has it minimised.
    virtual bool visible(PaneKind pane) const = 0;
    virtual bool minimised(PaneKind pane) const = 0;
    virtual bool any_visible() const = 0;
    // Shows the pane, restored and raised when it was minimised.
    virtual void show(PaneKind pane, bool activate) = 0;
    // A pane that has no window is left alone by these.
    virtual void hide(PaneKind pane) = 0;
    virtual void fit(PaneKind pane) = 0;
    virtual void repaint(PaneKind pane) = 0;
    // The apps' theme changed.
    virtual void set_dark(bool dark) = 0;
};

// No pane windows: nothing shows, nothing is ever visible.
PaneWindows& no_pane_windows();

}  // namespace corvane::tray
