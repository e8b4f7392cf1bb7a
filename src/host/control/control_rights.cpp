/*
 * Decides whether a caller may give a command: `refusal` maps the command to the right it needs
 * and checks that against the caller's user, session and administrator flags, giving the refusal
 * text or none.
 */
#include "control/control_rights.hpp"

namespace corvane::host {

namespace {

enum class Right { ManageOrSession, Manage, Session, ManageNotService };

// A command not named here falls to `Manage`, so a new one is closed to mere session members until
// it gets its own branch.
Right right_of(const Command& command) {
    return std::visit(
        [](const auto& variant) {
            using T = std::decay_t<decltype(variant)>;
            if constexpr (std::is_same_v<T, command::State> || std::is_same_v<T, command::Disconnect>) {
                return Right::ManageOrSession;
            } else if constexpr (std::is_same_v<T, command::ShowPairing>) {
                return Right::Session;
            } else if constexpr (std::is_same_v<T, command::Quit> || std::is_same_v<T, command::Restart>) {
                return Right::ManageNotService;
            } else {
                return Right::Manage;
            }
        },
        command);
}

}  // namespace

// The two tests do not add up: an administrator host turns away its own user without those rights,
// and any other host turns away an administrator who is another user.
bool may_manage(const CallerIdentity& caller, bool host_is_admin) {
    return host_is_admin ? caller.is_admin : caller.same_user;
}

bool sees_state(const CallerIdentity& caller, bool host_is_admin) {
    return caller.same_session || may_manage(caller, host_is_admin);
}

std::optional<std::string_view> refusal(const Command& command, const CallerIdentity& caller, HostStanding host) {
    const bool manage = may_manage(caller, host.is_admin);
    const std::string_view general = host.is_admin ? kNeedsAdministrator : kAnotherUsersHost;
    switch (right_of(command)) {
        case Right::ManageOrSession:
            if (manage || caller.same_session) return std::nullopt;
            return general;
        case Right::Session:
            if (caller.same_session) return std::nullopt;
            return general;
        case Right::Manage:
            if (manage) return std::nullopt;
            return general;
        case Right::ManageNotService:
            // Tested before the caller's rights, so even an administrator gets this text for
            // `Quit` and `Restart` of a service's host.
            if (host.as_service) return kServiceKeepsHost;
            if (manage) return std::nullopt;
            return general;
    }
    return general;
}

}  // namespace corvane::host
