#pragma once

#include <memory>
#include <vector>

#include "corvane/platform/pane_window.hpp"
#include "pane_window_proc.hpp"
#include "pane_windows.hpp"

// The tray's pane windows on the desktop: made hidden at start, shown, placed, fitted to their
// content and painted from the tray's state, with the pointer on their buttons. Runs on the user
// interface thread and borrows the tray's state for each step.
namespace corvane::tray {

class TrayPanes final : public PaneWindows {
public:
    explicit TrayPanes(platform::PaneDesktop& desktop) : desktop_(desktop) {}

    // Makes the pane's window, hidden (`create_pane_window`).
    Status create(PaneKind kind, bool icon_mode, bool dark);

    bool visible(PaneKind kind) const override;
    bool minimised(PaneKind kind) const override;
    bool any_visible() const override;
    void show(PaneKind kind, bool activate) override;
    void hide(PaneKind kind) override;
    void fit(PaneKind kind) override;
    void repaint(PaneKind kind) override;
    void set_dark(bool dark) override;

    // The window's reports, as its window procedure takes them.
    void on_input(PaneKind kind, const platform::PaneInput& input);

    const Pane* pane(PaneKind kind) const;

private:
    Pane* find(PaneKind kind);
    platform::ScreenRect work_area() const;
    void ensure_fonts(Pane& pane);
    void paint(Pane& pane);
    void view_changed(Pane& pane);

    platform::PaneDesktop& desktop_;
    std::vector<Pane> panes_;
};

}  // namespace corvane::tray
