#pragma once

#include <string>

#include "control/control_records.hpp"

// A running session seen from outside: its record for the control pipe and its status line.
namespace corvane::host {

struct HostSession;

// Takes only the session's own locks; never fails.
SessionInfo session_info(HostSession& session);
// "{client}: no stream" or "{client}: {w}x{h} {source} on display {n}".
std::string session_status_line(HostSession& session);

}  // namespace corvane::host
