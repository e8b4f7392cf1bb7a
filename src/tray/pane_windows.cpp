/*
 * Pane windows that answer every query with false and ignore every command, so a tray without
 * panes runs the same code.
 */
#include "pane_windows.hpp"

namespace corvane::tray {

namespace {

class NoPaneWindows final : public PaneWindows {
public:
    bool visible(PaneKind) const override { return false; }
    bool minimised(PaneKind) const override { return false; }
    bool any_visible() const override { return false; }
    void show(PaneKind, bool) override {}
    void hide(PaneKind) override {}
    void fit(PaneKind) override {}
    void repaint(PaneKind) override {}
    void set_dark(bool) override {}
};

}  // namespace

PaneWindows& no_pane_windows() {
    // Built on the first call and shared by all callers.
    static NoPaneWindows panes;
    return panes;
}

}  // namespace corvane::tray
