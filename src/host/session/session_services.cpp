#include "session/session_services.hpp"

#include <atomic>

#include "session/host_session.hpp"
#include "session/session_handlers.hpp"
#include "session/session_tasks.hpp"
#include "session/stream_pipeline.hpp"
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
    services.input_services = process_input_services;
    services.privacy = privacy;
    services.keep_awake = &keep_awake();
    services.play_microphone_packet = [](MicrophonePlayback& playback, const protocol::AudioDatagram& datagram) {
        if (playback.shared()) play_microphone_packet(*playback.shared(), datagram);
    };
    services.handlers = default_session_handlers();
    const std::shared_ptr<platform::TopLevelWindows> windows = services.windows.windows;
    services.front_window = [windows] { return front_window(*windows); };
    services.move_task_switcher = [windows](const DisplayRect& looked_at) {
        return move_task_switcher(*windows, {looked_at.left, looked_at.top, looked_at.right, looked_at.bottom});
    };
    return services;
}

}  // namespace corvane::host
