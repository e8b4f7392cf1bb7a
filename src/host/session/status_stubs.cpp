#include "session/host_session.hpp"
#include "session/session_status.hpp"

// Stand-ins for the session's status: the client's name only.
namespace corvane::host {

SessionInfo session_info(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    SessionInfo info;
    info.client_name = session.state.client_name;
    return info;
}

std::string session_status_line(HostSession& session) {
    const std::lock_guard lock(session.mutex);
    return session.state.client_name + ": no stream";
}

}  // namespace corvane::host
