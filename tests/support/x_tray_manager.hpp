#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/x_answer_limit.hpp"

// A freedesktop system tray of the test's own on a test's X server: it owns
// "_NET_SYSTEM_TRAY_S0", offers a 32-bit visual for translucent icons, announces itself with
// MANAGER, and docks every window that asks (SYSTEM_TRAY_REQUEST_DOCK) by showing it. The test
// reads a docked icon's pixels and name back, clicks it, and can end and start the tray as a
// desktop's panel restarts. Events are handled only inside its calls, and each call waits for the
// server at most LimitedXDisplay's limit.
namespace corvane::test {

class XTrayManager {
public:
    // Whether the tray announces itself as soon as it holds the selection, as trays do, or only
    // when the test says so (`announce`): an icon that docks between the two is the test's to see.
    enum class Announcing { AtOnce, WhenTold };

    // The tray on that display, or none with `why` set.
    static std::unique_ptr<XTrayManager> start(const std::string& display, std::string& why,
                                               Announcing announcing = Announcing::AtOnce);
    XTrayManager(const XTrayManager&) = delete;
    XTrayManager& operator=(const XTrayManager&) = delete;

    // The windows docked now, oldest first, after handling what has arrived. A window that went
    // before the tray could show it is not among them.
    std::vector<unsigned long> docked();
    // Waits until a window is docked (or the limit passes) and gives the newest.
    std::optional<unsigned long> wait_for_icon(std::chrono::milliseconds limit = std::chrono::seconds(30));

    // The window's pixels as the server holds them: size × size, bytes blue, green, red, alpha
    // (premultiplied, as a 32-bit window keeps them); empty when it cannot be read.
    std::vector<std::uint8_t> pixels(unsigned long window);
    // Its name (_NET_WM_NAME, UTF-8), or empty.
    std::string name(unsigned long window);
    // Its side, as the window is now.
    std::uint32_t width(unsigned long window);
    // Gives the docked window that size, as a tray gives its icons the size of its own.
    void resize(unsigned long window, std::uint32_t side);
    // A click of the button on the window, as the server would deliver it.
    void click(unsigned long window, unsigned button);
    // Destroys the docked window, as a panel or a person's xkill may, while the tray runs on.
    void destroy(unsigned long window);

    // Ends the tray: its window and selection go, as when a panel ends.
    void stop();
    // Takes the selection again and announces it with MANAGER (or waits to be told).
    void restart(Announcing announcing = Announcing::AtOnce);
    // Announces the selection it holds with MANAGER.
    void announce();

private:
    explicit XTrayManager(std::unique_ptr<LimitedXDisplay> display);
    void take_selection(Announcing announcing);
    void pump();

    std::unique_ptr<LimitedXDisplay> connection_;
    ::_XDisplay* display_;
    unsigned long manager_ = 0;
    unsigned long visual_id_ = 0;
    std::vector<unsigned long> docked_;
};

}  // namespace corvane::test
