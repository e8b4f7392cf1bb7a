#include <mutex>

#include "corvane/base/log.hpp"
#include "corvane/platform/hdr_screen.hpp"
#include "window/app.hpp"
#include "window/session_state.hpp"

namespace corvane::client {

namespace {

// The window's one connection to the clipboard, made at the first session that shares it and
// kept for the next ones; a failure is tried again at the next session.
class SharedClipboard {
public:
    std::shared_ptr<platform::Clipboard> get() {
        const std::lock_guard lock(mutex_);
        if (clipboard_) return clipboard_;
        auto opened = platform::connect_clipboard();
        if (!opened) {
            log::warn(kWindowLog, "clipboard: {}", opened.error().chain_text());
            return nullptr;
        }
        clipboard_ = std::move(*opened);
        return clipboard_;
    }

private:
    std::mutex mutex_;  // the window's thread alone calls; the lock keeps copies of the port honest
    std::shared_ptr<platform::Clipboard> clipboard_;
};

}  // namespace

SessionDevices system_session_devices() {
    auto clipboard = std::make_shared<SharedClipboard>();
    return SessionDevices{
        .clipboard = [clipboard] { return clipboard->get(); },
        .sound = SoundSystem{},
        .open_controllers = platform::open_game_controllers,
        .install_grab = platform::install_keyboard_grab,
        .hook_slot = process_hook_slot(),
        .key_feed = {},
        .attach_pen = platform::attach_pen,
        .screen_is_hdr = platform::screen_is_hdr,
        .open_hdr_output = platform::open_hdr_output,
    };
}

}  // namespace corvane::client
