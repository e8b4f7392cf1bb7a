#include "session/session_handlers.hpp"

// The handlers that are not built yet: each leaves the session as it is.
namespace corvane::host {

void handle_hello(HostSession&, const protocol::ClientHello&) {}
void handle_viewport(HostSession&, const protocol::Viewport&) {}
void handle_video_paused(HostSession&, bool) {}
void handle_select_display(HostSession&, std::uint32_t) {}
void handle_region(HostSession&, const protocol::Region&) {}
void handle_gamepad_change(HostSession&, const protocol::GamepadChange&) {}
void handle_data_saver(HostSession&, bool) {}
void handle_audio(HostSession&, bool) {}
void handle_mic(HostSession&, bool) {}
void handle_hdr(HostSession&, bool) {}
void handle_virtual_display(HostSession&, bool) {}
void handle_frame_rate(HostSession&, std::uint32_t) {}
void handle_quality(HostSession&, const protocol::StreamQuality&) {}

}  // namespace corvane::host
