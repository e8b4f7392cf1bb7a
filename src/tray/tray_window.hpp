#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/platform/clipboard.hpp"
#include "corvane/platform/elevator.hpp"
#include "corvane/platform/named_mutex.hpp"
#include "corvane/platform/notification_icon.hpp"
#include "corvane/platform/ui_loop.hpp"
#include "pane_windows.hpp"
#include "tray_messages.hpp"
#include "tray_popup.hpp"
#include "tray_effect.hpp"
#include "tray_state.hpp"

// The tray's hidden window: the hub of its user interface on the user interface thread. It owns
// the notification icon and its tooltip, takes in the ask thread's answers, reacts to its timers,
// the theme and a restarted notification area, and closes the tray. Other threads reach it only
// by posting its messages.
namespace corvane::tray {

namespace message {
struct TrayIcon {
    platform::IconEvent event;
};
struct Answers {};
struct Timer {
    std::uint64_t id;
};
struct SettingChange {};
struct Close {};
struct TaskbarCreated {};
// The notification area gave the icon another size.
struct IconResized {};
// The self-update thread installed a new program: the tray starts again on it.
struct Restart {};
}  // namespace message
using TrayMessage = std::variant<message::TrayIcon, message::Answers, message::Timer, message::SettingChange,
                                 message::Close, message::TaskbarCreated, message::IconResized, message::Restart>;

// What the window is made of, beside the state: its loop, the notification area (none in the
// one-shot modes), the pane windows and the words to start this tray again with.
struct TrayWindow {
    platform::UiLoop& loop;
    std::shared_ptr<platform::UiPoster> poster;
    platform::NotificationArea* area = nullptr;
    PaneWindows& panes;
    std::vector<std::string> restart_words{};
    // Starts the administrator's windows; the system's elevator unless a test gives its own.
    std::shared_ptr<platform::Elevator> elevator{};
    // Connected when text is first copied, then kept: the X clipboard serves its text only while
    // its owner lives.
    std::unique_ptr<platform::Clipboard> clipboard{};
    // The icon's menu; none in the modes without an icon.
    PopupMenu* menu = nullptr;
    // Where message boxes show; none without a desktop to show them on.
    TrayMessages* messages = nullptr;
    bool destroyed = false;
};

// Opens the client window: this program with "connect", "--host" and the id when one is given,
// then the extra words; no console, not waited for.
Status open_client_window(const std::optional<std::string>& host_id, const std::vector<std::string>& extra);

// The user interface thread's slot: filled by tray_main, emptied at its end. Every reaction
// borrows the state for as long as it reads or writes it; one that finds it borrowed (a
// reaction re-entered from an effect) or absent does nothing.
struct TraySlot {
    std::optional<TrayState> state;
    TrayWindow* window = nullptr;
    bool borrowed = false;
};
TraySlot& tray_slot();

template <typename F>
auto with_tray_state(F&& body) -> std::optional<decltype(body(*tray_slot().state, *tray_slot().window))> {
    auto& slot = tray_slot();
    if (slot.borrowed || !slot.state || slot.window == nullptr) return std::nullopt;
    slot.borrowed = true;
    struct Release {
        TraySlot& slot;
        ~Release() { slot.borrowed = false; }
    } release{slot};
    return body(*slot.state, *slot.window);
}

void put_tray_state(TrayState state, TrayWindow& window);
std::optional<TrayState> take_tray_state();

// Posts a message to the tray window from any thread; false once the window is gone.
bool post_tray_message(platform::UiPoster& poster, TrayMessage message);

void tray_window_proc(const TrayMessage& message);

// Adds the notification icon or updates its picture and tooltip from the state; nothing while
// the state is borrowed or absent.
void refresh_tray_icon();

void apply_tray_effects(std::vector<TrayEffect> effects);

// Builds the menu from the state, shows it at the pointer and carries out the chosen command.
void show_tray_menu();

// The process-wide values: the one-per-pipe mutex, kept for the life of the process and given
// up once before a restart, and the tray's own program fingerprint, recorded at most once.
void keep_tray_mutex(platform::NamedMutex mutex);
void record_own_program(std::string fingerprint);

}  // namespace corvane::tray
