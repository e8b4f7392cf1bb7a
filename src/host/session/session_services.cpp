#include "session/session_services.hpp"

#include <atomic>
#include <system_error>
#include <mutex>

#include "corvane/base/log.hpp"
#include "corvane/platform/clipboard.hpp"
#include "desktop/input_desktop.hpp"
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

class CountingPrivacy final : public SessionPrivacy {
public:
    void add_live_session() override { ++live_sessions_; }
    void remove_live_session() override { --live_sessions_; }
    void add_cover_request() override { ++covers_wanted_; }
    void remove_cover_request() override { --covers_wanted_; }
    bool start_privacy_thread() override { return false; }
    void poke_covers(bool) override {}
    std::uint32_t idle_minutes() override { return 0; }
    void privacy_session_ended(bool, bool, bool) override {}

private:
    std::atomic<int> live_sessions_{0};
    std::atomic<int> covers_wanted_{0};
};

// The process's clipboard, connected when a session first needs it; none when this host has no
// clipboard to reach (the failure is logged once).
std::shared_ptr<platform::Clipboard> process_clipboard() {
    static std::once_flag once;
    static std::shared_ptr<platform::Clipboard> clipboard;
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
        spawn_cursor_thread(std::move(session), std::move(desktop)).detach();
    } catch (const std::system_error&) {
        // No cursor updates then; the session goes on without them.
    }
}

}  // namespace

SessionHandlers default_session_handlers() {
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

std::shared_ptr<SessionPrivacy> counting_privacy() { return std::make_shared<CountingPrivacy>(); }

SessionServices default_session_services() {
    static const std::shared_ptr<SessionPrivacy> privacy = counting_privacy();
    SessionServices services;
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
    services.play_microphone_packet = [](MicrophonePlayback& playback, const protocol::AudioDatagram& datagram) {
        if (playback.shared()) play_microphone_packet(*playback.shared(), datagram);
    };
    services.apply_client_clipboard = [](GuardedClipboardEcho& echo, std::string_view text, InputMode mode) {
        if (const auto clipboard = process_clipboard()) apply_client_clipboard(echo, std::string(text), mode, *clipboard);
    };
    services.handlers = default_session_handlers();
    services.wake_adapter_info = [] { return wake_adapter_info(platform::system_network_adapters()); };
    services.spawn_cursor_thread = spawn_process_cursor_thread;
    services.spawn_clipboard_thread = [](ClipboardSession session, std::shared_ptr<GuardedClipboardEcho> echo) {
        if (auto clipboard = process_clipboard()) spawn_clipboard_thread(std::move(session), std::move(echo), std::move(clipboard));
    };
    services.start_sound_capture = [](std::optional<std::string> device, std::uint32_t bitrate, DatagramSender send) {
        return start_sound_capture(std::move(device), bitrate, std::move(send));
    };
    services.keyboard_follows_front_window = system_keyboard_follows_front_window;
    const std::shared_ptr<platform::TopLevelWindows> windows = services.windows.windows;
    services.front_window = [windows] { return front_window(*windows); };
    services.move_task_switcher = [windows](const DisplayRect& looked_at) {
        return move_task_switcher(*windows, {looked_at.left, looked_at.top, looked_at.right, looked_at.bottom});
    };
    return services;
}

}  // namespace corvane::host
