/*
 * Connects a session's table of services to the real desktop, so that session code calls through
 * the table and not the system directly. Two adapter classes put the covers, the lock and the
 * virtual pads behind the session's interfaces; the rest are functions and small lambdas. The
 * privacy object and the clipboard connection are made once and shared by the whole process, while
 * pads are opened anew on each request. A device or thread that cannot be had leads to a null
 * result or to nothing being done.
 */
#include "session/session_services.hpp"

#include <atomic>
#include <system_error>
#include <mutex>

#include "corvane/base/log.hpp"
#include "corvane/platform/clipboard.hpp"
#include "desktop/gamepad_slots.hpp"
#include "desktop/input_desktop.hpp"
#include "desktop/privacy_covers.hpp"
#include "desktop/session_lock.hpp"
#include "session/desktop_keyboard.hpp"

#include "session/display_switch.hpp"
#include "session/host_session.hpp"
#include "session/session_handlers.hpp"
#include "session/session_tasks.hpp"
#include "session/stream_build.hpp"
#include "session/stream_pipeline.hpp"
#include "session/wake_adapter.hpp"
#include "session/window_work.hpp"

namespace corvane::host {

namespace {

// The desktop's covers and lock as a session sees them: the counts are the ones the covers'
// thread and the lock thread read, the idle limit the one the settings put in force.
class DesktopPrivacy final : public SessionPrivacy {
public:
    // Only references are kept, so the covers and the lock must outlive this object and every
    // session that shares it.
    DesktopPrivacy(PrivacyCovers& covers, SessionLock& lock) : covers_(covers), lock_(lock) {}

    void add_live_session() override { covers_.add_live_session(); }
    void remove_live_session() override { covers_.remove_live_session(); }
    void add_cover_request() override { covers_.add_cover_request(); }
    void remove_cover_request() override { covers_.remove_cover_request(); }
    bool start_privacy_thread() override { return covers_.start_privacy_thread(); }
    void poke_covers(bool hide_now) override { covers_.poke_covers(hide_now); }
    // Read from the settings on each call, so a changed limit counts without a new session.
    std::uint32_t idle_minutes() override { return covers_.settings_in_force().idle_minutes; }
    void privacy_session_ended(bool dry_run, bool covers, bool last) override {
        lock_.privacy_session_ended(dry_run, covers, last);
    }

private:
    PrivacyCovers& covers_;
    SessionLock& lock_;
};

// A session's controller slots over the desktop's virtual pads.
class DesktopPads final : public SessionPads {
public:
    // The slots are moved in and belong to this object alone.
    explicit DesktopPads(GamepadSlots slots) : slots_(std::move(slots)) {}

    bool store_gamepad_state(std::uint8_t pad, std::uint16_t sequence, const protocol::GamepadReport& report) override {
        // `host::` is needed in these methods: each has the name of the free function it calls,
        // and without the prefix the compiler would find the method itself.
        return host::store_gamepad_state(slots_, pad, sequence, report);
    }
    void check_gamepad_silence() override { host::check_gamepad_silence(slots_); }
    void apply_gamepad_change(const protocol::GamepadChange& change) override {
        host::apply_gamepad_change(slots_, change);
    }
    void unplug_gamepads() override { host::unplug_gamepads(slots_); }

private:
    GamepadSlots slots_;
};

std::unique_ptr<SessionPads> open_desktop_pads(InputMode mode) {
    auto slots = open_gamepad_bus(mode);
    // Failure becomes a null pointer, which the handshake reads as having no pads to grant.
    if (!slots) return nullptr;
    return std::make_unique<DesktopPads>(std::move(*slots));
}

// The process's clipboard, connected when a session first needs it; none when this host has no
// clipboard to reach (the failure is logged once).
std::shared_ptr<platform::Clipboard> process_clipboard() {
    static std::once_flag once;
    static std::shared_ptr<platform::Clipboard> clipboard;
    // Sessions that arrive together wait here for the one attempt. A failed connect is not tried
    // again: the pointer stays null, and later callers get null without another log line.
    std::call_once(once, [] {
        auto connected = platform::connect_clipboard();
        if (!connected) {
            log::warn("corvane::clipboard", "clipboard: not shared: {}", connected.error());
            return;
        }
        clipboard = std::move(*connected);
    });
    return clipboard;
}

void spawn_process_cursor_thread(CursorSession session) {
    CursorDesktop desktop{
        .source = platform::system_cursor_source(),
        .follow_input_desktop = [] { follow_input_desktop(); },
        .on_secure_desktop = [] { return !on_default_desktop(); },
    };
    try {
        // Nobody joins the detached thread, so what it needs is moved into it; the callbacks in
        // `session` keep the session itself alive. Starting a thread can throw, and the catch
        // keeps that from reaching the hello that asked for it.
        spawn_cursor_thread(std::move(session), std::move(desktop)).detach();
    } catch (const std::system_error&) {
        // No cursor updates then; the session goes on without them.
    }
}

}  // namespace

SessionHandlers default_session_handlers() {
    // Designated initialisers must follow the order in which SessionHandlers declares its members.
    // A handler left out of the list takes its default value and need not stop the build, so a new
    // member has to be added here by hand.
    return SessionHandlers{
        .hello = handle_hello,
        .viewport = handle_viewport,
        .video_paused = handle_video_paused,
        .select_display = handle_select_display,
        .region = handle_region,
        .gamepad_change = handle_gamepad_change,
        .data_saver = handle_data_saver,
        .audio = handle_audio,
        .mic = handle_mic,
        .virtual_display = handle_virtual_display,
        .frame_rate = handle_frame_rate,
        .hdr = handle_hdr,
        .quality = handle_quality,
        .send_window_list = send_window_list,
        .select_window = select_window,
        .refresh_window_list_soon = refresh_window_list_soon,
        .window_action = window_action_task,
        .switch_display = switch_display,
        .pipeline_thread_main = pipeline_thread_main,
        .send_display_list = send_display_list,
        .drop_window_sized_display = drop_window_sized_display,
        .send_stream_update = send_stream_update,
        .send_video_task = send_video_task,
        .session_supervisor = session_supervisor,
        .display_preview_task = display_preview_task,
        .follow_window_task = follow_window_task,
        .window_preview_worker = window_preview_worker,
    };
}

std::shared_ptr<SessionPrivacy> desktop_privacy(PrivacyCovers& covers, SessionLock& lock) {
    return std::make_shared<DesktopPrivacy>(covers, lock);
}

SessionServices default_session_services() {
    // Made on the first call and then shared by every table built here, so cover requests and live
    // sessions are counted over the whole process and not per session.
    static const std::shared_ptr<SessionPrivacy> privacy = desktop_privacy(privacy_covers(), session_lock());
    SessionServices services;
    // list_monitors can also be given a display system; the lambda settles on the call without
    // one.
    services.list_monitors = [] { return platform::list_monitors(); };
    services.find_virtual_display_driver = [] { return find_virtual_display_driver(); };
    services.virtual_display_off = [](const VirtualDisplayDriver& driver) { return virtual_display_off(driver); };
    services.set_virtual_display_size = [](const VirtualDisplayDriver& driver, std::uint32_t width,
                                           std::uint32_t height, std::uint32_t refresh_hz) {
        return set_virtual_display_size(driver, width, height, refresh_hz);
    };
    services.input_services = process_input_services;
    services.privacy = privacy;
    services.keep_awake = &keep_awake();
    services.open_gamepad_bus = open_desktop_pads;
    services.play_microphone_packet = [](MicrophonePlayback& playback, const protocol::AudioDatagram& datagram) {
        // A playback with no shared part has nowhere to play, and the packet is dropped.
        if (playback.shared()) play_microphone_packet(*playback.shared(), datagram);
    };
    services.apply_client_clipboard = [](GuardedClipboardEcho& echo, std::string_view text, InputMode mode) {
        // The first use may connect the clipboard. Without one the client's text is dropped;
        // otherwise it is copied into a string of its own, since the view does not own its
        // characters.
        if (const auto clipboard = process_clipboard()) apply_client_clipboard(echo, std::string(text), mode, *clipboard);
    };
    services.handlers = default_session_handlers();
    services.wake_adapter_info = [] { return wake_adapter_info(platform::system_network_adapters()); };
    services.spawn_cursor_thread = spawn_process_cursor_thread;
    services.spawn_clipboard_thread = [](ClipboardSession session, std::shared_ptr<GuardedClipboardEcho> echo) {
        // With no clipboard to reach, no thread is started and the session's callbacks are simply
        // released.
        if (auto clipboard = process_clipboard()) spawn_clipboard_thread(std::move(session), std::move(echo), std::move(clipboard));
    };
    services.start_sound_capture = [](std::optional<std::string> device, std::uint32_t bitrate, DatagramSender send) {
        return start_sound_capture(std::move(device), bitrate, std::move(send));
    };
    services.keyboard_follows_front_window = system_keyboard_follows_front_window;
    // The pointer comes from the table's own defaults and must be set, as both lambdas dereference
    // it. Each holds a copy, so the window access outlives this table, but replacing
    // `services.windows` afterwards does not change what these two use.
    const std::shared_ptr<platform::TopLevelWindows> windows = services.windows.windows;
    services.front_window = [windows] { return front_window(*windows); };
    services.move_task_switcher = [windows](const DisplayRect& looked_at) {
        // The rectangle is handed over edge by edge, so the order left, top, right, bottom has to
        // match the receiving type.
        return move_task_switcher(*windows, {looked_at.left, looked_at.top, looked_at.right, looked_at.bottom});
    };
    return services;
}

}  // namespace corvane::host
