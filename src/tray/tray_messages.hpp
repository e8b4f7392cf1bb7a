#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvane/platform/pane_window.hpp"
#include "corvane/platform/ui_loop.hpp"
#include "pane_window_proc.hpp"

// The tray's message boxes, drawn with the panes' kit where the person is: a small window in
// front, centred in the work area, with the caption as its title, a warning sign, the text and
// an OK button. One shows at a time and the others wait their turn. A box is closed by OK, Enter,
// Esc or its close box; what waited for it runs then, as the code after a modal message box runs
// when the box returns, while the tray goes on with everything else meanwhile.
namespace corvane::tray {

// A message box's client area as a picture, as tall as its text, with the zone of its OK button.
std::optional<PanePicture> render_message_picture(const std::string& text, double scale, bool dark);

class TrayMessages {
public:
    TrayMessages(platform::PaneDesktop& desktop, std::shared_ptr<platform::UiPoster> poster, std::function<bool()> dark);
    ~TrayMessages();
    TrayMessages(const TrayMessages&) = delete;
    TrayMessages& operator=(const TrayMessages&) = delete;

    // Shows the message now, or once those before it are closed; `closed` runs when it is
    // closed, or at once when no window can show it.
    void show(std::string caption, std::string text, std::function<void()> closed);

    // The box in front now, if any: its text and its pane (window, zones, heights).
    const std::string* text() const;
    const Pane* pane() const;

private:
    struct Box {
        std::string caption;
        std::string text;
        std::function<void()> closed;
        Pane pane;
        std::optional<PaneFonts> fonts{};
    };

    void open_next();
    void on_input(const platform::PaneInput& input);
    void paint();
    void close();

    platform::PaneDesktop& desktop_;
    std::shared_ptr<platform::UiPoster> poster_;
    std::function<bool()> dark_;
    std::deque<std::unique_ptr<Box>> waiting_;
    std::unique_ptr<Box> current_;
    // Boxes closed from inside their own window's report go once that report has returned.
    std::vector<std::unique_ptr<Box>> retired_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace corvane::tray
