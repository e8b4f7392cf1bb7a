#include <memory>
#include <mutex>
#include <string>

#include "linux/power_holds.hpp"
#include "linux/x11_connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace corvane::platform {
namespace {

// The suspension belongs to the connection that asked: it is kept open for the process's life
// (and made again after the server went away).
struct ScreenSaverHold {
    std::mutex mutex;
    std::unique_ptr<x11::Connection> connection;
};

ScreenSaverHold& screen_saver_hold() {
    static ScreenSaverHold& hold = *new ScreenSaverHold;
    return hold;
}

}  // namespace

Result<void> hold_screen_saver(bool on) {
    auto& hold = screen_saver_hold();
    const std::lock_guard lock(hold.mutex);
    // A server that went away unnoticed since the last call (it restarted meanwhile) shows only
    // under this one: its suspension went with it, so the hold is asked again of the server that
    // is there now, and one that is let go is let go already.
    std::string went_away;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (hold.connection && hold.connection->lost()) hold.connection.reset();
        if (!hold.connection) {
            if (!on) return {};
            auto opened = x11::Connection::open();
            if (!opened) return std::unexpected(opened.error());
            int event_base = 0;
            int error_base = 0;
            if (!XScreenSaverQueryExtension((*opened)->get(), &event_base, &error_base)) {
                return fail("the X server {} has no screen saver extension", (*opened)->name());
            }
            hold.connection = std::move(*opened);
        }
        auto* display = hold.connection->get();
        XScreenSaverSuspend(display, on ? True : False);
        XSync(display, False);
        if (!hold.connection->lost()) return {};
        went_away = hold.connection->name();
    }
    return fail("the X server {} went away", went_away);
}

}  // namespace corvane::platform
