#include "session/session_output.hpp"

#include <string>

#include "corvane/platform/monitors.hpp"
#include "corvane/protocol/control_codec.hpp"
#include "session/host_session.hpp"
#include "sound/sound_devices.hpp"

namespace corvane::host {

void queue_control_message(HostSession& session, const protocol::ControlMessage& message) {
    const std::string text = protocol::encode_control(message);
    ControlQueueItem item{ControlQueueItem::Message{
        .kind = protocol::control_kind(message),
        .bytes = std::vector<std::uint8_t>(text.begin(), text.end()),
    }};
    session.control_queue.try_send(std::move(item));
}

void send_bye_and_close(HostSession& session, std::string_view reason) {
    queue_control_message(session, protocol::Bye{.reason = std::string(reason)});
    session.control_queue.try_send(ControlQueueItem{ControlQueueItem::Close{}});
}

void stamp_input(HostSession& session) {
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(session.last_input.mutex);
    session.last_input.value = now;
}

void stamp_key_or_click(HostSession& session) {
    stamp_input(session);
    const Clock::time_point now = Clock::now();
    const std::lock_guard lock(session.last_key_or_click.mutex);
    session.last_key_or_click.value = now;
}

void request_keyframe(HostSession& session) {
    session.keyframe_wanted->store(true);
    const std::lock_guard lock(session.mutex);
    if (session.state.stream) session.state.stream->capture.shared().repaint.store(true);
}

bool any_display_hdr_on(const HostOptions& options, platform::DisplaySystem& system) {
    if (options.source == CaptureSource::TestPattern) return true;
    const auto monitors = platform::list_monitors(system);
    if (!monitors) return false;
    for (const auto& monitor : *monitors) {
        const auto path = platform::find_display_target(system, monitor.device_name);
        if (!path) continue;
        const auto colour = system.advanced_colour(*path);
        if (colour && colour->enabled) return true;
    }
    return false;
}

bool any_display_hdr_on(const HostOptions& options) {
    if (options.source == CaptureSource::TestPattern) return true;
    return any_display_hdr_on(options, platform::system_displays());
}

std::optional<std::string> mic_playback_device(const HostOptions& options) {
    if (!options.mic) return std::nullopt;
    if (options.mic_device) return options.mic_device;
    return find_cable_device();
}

}  // namespace corvane::host
