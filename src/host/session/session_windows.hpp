#pragma once

#include <memory>

#include "session/window_session.hpp"

// The host session as its window list, window actions, window pictures and display previews
// reach it.
namespace corvane::host {

struct HostSession;

class SessionWindows final : public WindowSession {
public:
    // Holds a share of the session, so that work handed to another thread or a later task keeps
    // the record alive.
    explicit SessionWindows(std::shared_ptr<HostSession> session);

    const WindowServices& window_services() const override;
    void queue_control_message(protocol::ControlMessage message) override;
    SessionDisplays displays() override;
    void switch_display(std::uint32_t id, bool center, std::string_view reason) override;
    void send_display_list(bool always) override;
    bool ending() const override;
    void add_preview_bytes(std::uint64_t bytes) override;

private:
    std::shared_ptr<HostSession> session_;
};

}  // namespace corvane::host
