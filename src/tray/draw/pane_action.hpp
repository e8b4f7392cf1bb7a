#pragma once

#include <string>
#include <variant>

// What a pane button does. Two actions are equal when they are the same kind and, for the kinds
// that name a device, the same device id.
namespace corvane::tray {

namespace action {
struct Approve {
    std::string device_id;
    friend bool operator==(const Approve&, const Approve&) = default;
};
struct Deny {
    std::string device_id;
    friend bool operator==(const Deny&, const Deny&) = default;
};
struct ShowPairing {
    friend bool operator==(const ShowPairing&, const ShowPairing&) = default;
};
struct ClosePairing {
    friend bool operator==(const ClosePairing&, const ClosePairing&) = default;
};
struct CopyLink {
    friend bool operator==(const CopyLink&, const CopyLink&) = default;
};
struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct Remove {
    std::string device_id;
    friend bool operator==(const Remove&, const Remove&) = default;
};
struct Done {
    friend bool operator==(const Done&, const Done&) = default;
};
}  // namespace action

using PaneAction = std::variant<action::Approve, action::Deny, action::ShowPairing, action::ClosePairing, action::CopyLink,
                                action::Disconnect, action::Remove, action::Done>;

// The action's name, with its device id in parentheses and double quotes when it carries one:
// `Remove("ab…")`, `Done`.
std::string action_debug_text(const PaneAction& action);

}  // namespace corvane::tray
