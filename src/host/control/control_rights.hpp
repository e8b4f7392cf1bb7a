#pragma once

#include <optional>
#include <string_view>

#include "control/control_command.hpp"

// Who may do what through the control pipe, from the caller's identity beside the host's.
namespace corvane::host {

// What the pipe learns of one caller.
struct CallerIdentity {
    bool same_user = false;     // the caller runs as the host process's user
    bool same_session = false;  // the caller is in the host's session
    bool is_admin = false;      // the caller is an administrator

    friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

// What the rights depend on besides the caller.
struct HostStanding {
    bool is_admin = false;    // the host process is an administrator
    bool as_service = false;  // the host runs as the service's
};

inline constexpr std::string_view kNeedsAdministrator = "this needs an administrator";
inline constexpr std::string_view kAnotherUsersHost = "this host is another user's";
inline constexpr std::string_view kServiceKeepsHost =
    "the system service keeps this host running: stop the service instead";

// An administrator host is managed by administrators; any other host by its own user.
bool may_manage(const CallerIdentity& caller, bool host_is_admin);

// None when the caller may do it; else the refusal text.
std::optional<std::string_view> refusal(const Command& command, const CallerIdentity& caller, HostStanding host);

// Whether a refused caller still sees the host's state: one in its session or who may manage it.
bool sees_state(const CallerIdentity& caller, bool host_is_admin);

}  // namespace corvane::host
