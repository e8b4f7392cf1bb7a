/*
 * Connects the run loop and the control pipe to the session code. The starter turns each
 * SessionStart into a running session; current_session and control_session then lead from the slot
 * to a view the pipe can use. Handles are shared pointers, so a view keeps its session alive after
 * the slot has let go of it.
 */
#include "program/session_starter.hpp"

#include "session/session_output.hpp"
#include "session/session_services.hpp"
#include "session/session_start.hpp"
#include "session/session_status.hpp"

namespace corvane::host {

namespace {

class SessionView final : public ControlSession {
public:
    explicit SessionView(std::shared_ptr<HostSession> session) : session_(std::move(session)) {}

    // The host:: is needed: the bare name would find this member instead of the free function.
    SessionInfo session_info() override { return host::session_info(*session_); }
    std::string status_line() override { return session_status_line(*session_); }
    void send_bye_and_close(std::string_view reason) override { host::send_bye_and_close(*session_, reason); }

private:
    std::shared_ptr<HostSession> session_;
};

}  // namespace

SessionStarter host_session_starter(Runtime& runtime) {
    auto services = std::make_shared<const SessionServices>(default_session_services());
    // Every session started here shares one set of services. The runtime is held by reference and
    // must outlive the starter.
    return [&runtime, services](SessionStart start) {
        SessionSlotHandles slot{.session_slot = std::move(start.session_slot), .own = std::move(start.own),
                                .dry_run = start.dry_run};
        return start_host_session(runtime, std::move(start.link), std::move(start.options), std::move(slot), services);
    };
}

std::shared_ptr<HostSession> current_session(SessionSlot& slot) {
    const std::lock_guard lock(slot.mutex);
    return slot.session;
}

std::shared_ptr<ControlSession> control_session(std::shared_ptr<HostSession> session) {
    // An empty slot gives no view, as SessionView dereferences its session unchecked.
    if (!session) return nullptr;
    return std::make_shared<SessionView>(std::move(session));
}

}  // namespace corvane::host
