#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/base/error.hpp"
#include "corvane/host/settings.hpp"

namespace corvane::host {

// Who asks, as a request says it ("by"), for the host's log: the tray (its icon's menu, or the
// administrator's pairing window it started), or the window's panel of the host on this PC.
enum class Asker { Tray, Window };

// The requests of the host's control pipe, one variant per value of the member "t".
namespace command {

// "state": answer with the host's state.
struct State {
    friend bool operator==(const State&, const State&) = default;
};
// "begin_pairing": open the pairing window.
struct BeginPairing {
    std::optional<Asker> by{};
    friend bool operator==(const BeginPairing&, const BeginPairing&) = default;
};
// "show_pairing": show the pairing window on the PC's own screen.
struct ShowPairing {
    std::optional<Asker> by{};
    friend bool operator==(const ShowPairing&, const ShowPairing&) = default;
};
// "cancel_pairing": close the pairing window.
struct CancelPairing {
    friend bool operator==(const CancelPairing&, const CancelPairing&) = default;
};
// "approve": approve that device's pending pairing request.
struct Approve {
    std::string device_id{};
    friend bool operator==(const Approve&, const Approve&) = default;
};
// "deny": refuse that device's pending pairing request.
struct Deny {
    std::string device_id{};
    friend bool operator==(const Deny&, const Deny&) = default;
};
// "forget": unpair that device.
struct Forget {
    std::string device_id{};
    friend bool operator==(const Forget&, const Forget&) = default;
};
// "disconnect": end the current session.
struct Disconnect {
    std::optional<Asker> by{};
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
// "quit": end the host.
struct Quit {
    friend bool operator==(const Quit&, const Quit&) = default;
};
// "restart": end the host so that it starts again.
struct Restart {
    friend bool operator==(const Restart&, const Restart&) = default;
};
// "settings": put new privacy settings in force and keep them.
struct Settings {
    host::Settings settings{};
    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace command

using Command = std::variant<command::State, command::BeginPairing, command::ShowPairing,
                             command::CancelPairing, command::Approve, command::Deny, command::Forget,
                             command::Disconnect, command::Quit, command::Restart, command::Settings>;

// The value of "t" that names the command's variant.
std::string_view command_tag(const Command& command);

// The request a client sends, without its line end: compact JSON, "t" first, then "device_id" or
// "settings" for the variants that carry one, and "by" ("tray" or "window") where a request
// says who asked.
std::string write_command(const Command& command);

// One request: one JSON object followed only by JSON white space (the line's LF included). "t"
// may stand anywhere; a variant without fields ignores every other member; "device_id" and
// "settings" are required where the variant has them and refused when repeated; "by" is optional,
// and a word it does not know counts as absent.
Result<Command> parse_command(std::string_view bytes);

}  // namespace corvane::host
