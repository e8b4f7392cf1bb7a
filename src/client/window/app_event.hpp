#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "corvane/base/channel.hpp"
#include "corvane/client/client_event.hpp"
#include "corvane/link/link_session.hpp"
#include "corvane/platform/window_host.hpp"
#include "media/decoded_picture.hpp"

// The window's one way in from other threads and tasks: connection outcomes, waking and
// reconnecting news, the running session's events, decoded pictures and hooked keys. Every send
// also asks for a frame, whose event pump then takes what waits.
namespace corvane::client {

// The host a pairing has just reached, as its pairing link named it.
struct NewHost {
    std::string host_id{};
    std::string name{};
    std::string service_url{};
};

namespace app_event {
// The outcome of a connection task: the new session (with the host after a pairing), or why
// there is none.
struct Connected {
    struct Session {
        std::shared_ptr<link::LinkSession> link;
        std::optional<NewHost> new_host{};
    };
    std::variant<Session, std::string> outcome;
};
struct Waking {};
struct Reconnecting {
    std::uint64_t attempt = 0;  // 1 to 5
};
struct FromSession {
    ClientEvent event;
};
struct Decoded {
    DecoderResult result;
};
struct Key {
    std::uint16_t usage = 0;  // USB HID usage
    std::uint8_t down = 0;    // non-zero when pressed
};
}  // namespace app_event

struct AppEvent {
    std::variant<app_event::Connected, app_event::Waking, app_event::Reconnecting, app_event::FromSession,
                 app_event::Decoded, app_event::Key>
        value;
};

// The sending end of the window's events with the window's repaint request; copied into every
// task and thread that reports to the window.
class AppEventSender {
public:
    AppEventSender(Sender<AppEvent> sender, std::shared_ptr<platform::Repainter> repainter)
        : sender_(std::move(sender)), repainter_(std::move(repainter)) {}

    // Queues the event and asks for a frame; false (the event dropped) once the window has gone.
    bool send(AppEvent event) const;

private:
    mutable Sender<AppEvent> sender_;
    std::shared_ptr<platform::Repainter> repainter_;
};

inline bool send_app_event(const AppEventSender& sender, AppEvent event) { return sender.send(std::move(event)); }

}  // namespace corvane::client
