#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/elevator.hpp"
#include "corvane/platform/process.hpp"

// What the hosting controller takes from code it may not include: the host's control pipe and
// state folders, joined in by the program's main. The commands and the answer carry only what
// the controller sends and reads.
namespace corvane::hosting {

namespace host_command {
struct State {
    friend bool operator==(const State&, const State&) = default;
};
struct Disconnect {
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct ShowPairing {
    friend bool operator==(const ShowPairing&, const ShowPairing&) = default;
};
struct Forget {
    std::string device_id{};
    friend bool operator==(const Forget&, const Forget&) = default;
};
// Always all three settings: the host replaces them together.
struct Settings {
    bool cover_screens = false;
    bool lock_when_ended = false;
    std::uint32_t idle_minutes = 0;
    friend bool operator==(const Settings&, const Settings&) = default;
};
}  // namespace host_command
using HostCommand = std::variant<host_command::State, host_command::Disconnect, host_command::ShowPairing,
                                 host_command::Forget, host_command::Settings>;

struct PairedDevice {
    std::string device_id{};
    std::string name{};
    std::optional<std::uint64_t> paired_at{};  // Unix seconds
    // The host holds it but could not save it: why, in a sentence that names it.
    std::optional<std::string> not_saved{};
    friend bool operator==(const PairedDevice&, const PairedDevice&) = default;
};

// The host's state as its answer gives it, cut to what the controller reads.
struct HostFacts {
    std::string host_name{};
    std::vector<PairedDevice> paired{};
    std::optional<std::string> service_error{};
    std::optional<std::string> connected_client{};  // the session's client, when one is connected
    std::optional<std::string> privacy_problem{};
    // The pairings the host could not save, in one sentence (from a host that marks no device).
    std::optional<std::string> paired_problem{};
    host_command::Settings settings{};
    bool can_cover = false;
    bool as_service = false;
    bool service_connected = false;
    bool may_manage = false;
    friend bool operator==(const HostFacts&, const HostFacts&) = default;
};

// What is known of a host that holds its pipe and did not answer.
struct SilentHostFacts {
    // The last moment it could answer, as it marked it beside its pipe; none where it keeps no mark.
    std::optional<std::chrono::system_clock::time_point> last_answering{};
    // The service's own host, which the service starts again once it ends; a host anyone else
    // started is started again by no one.
    bool service_host = false;

    friend bool operator==(const SilentHostFacts&, const SilentHostFacts&) = default;
};

// Since when a silent host has not answered: its own mark, the one moment every caller names; or
// the moment it was asked, where that came first (a host too busy to take the question) or it
// keeps no mark.
inline std::chrono::system_clock::time_point silent_since(const SilentHostFacts& host,
                                                          std::chrono::system_clock::time_point asked_at) {
    return std::min(host.last_answering.value_or(asked_at), asked_at);
}

struct HostAnswer {
    std::optional<std::string> error{};  // the host refused or failed the command
    HostFacts state{};
};

struct HostingServices {
    // One command over the named control pipe, the host's owner checked; blocks its thread.
    std::function<Result<HostAnswer>(std::string_view pipe_name, const HostCommand& command)> send_command;
    // The pipe of this user's own host, from the identity in the user's host folder; none when
    // there is no such file or it cannot be read. Never creates an identity.
    std::function<std::optional<std::string>()> user_host_pipe;
    // Whether the host's service is installed on this PC.
    std::function<bool()> service_installed;
    // The service's program folder (not created).
    std::function<Result<std::filesystem::path>()> program_files_dir;
    std::function<Result<std::filesystem::path>()> own_program_path;
    std::shared_ptr<platform::Elevator> elevator;
    // Starts a program as this user without waiting for it.
    std::function<Result<platform::ProcessId>(const platform::ProcessCommand& command)> start_program;
    // This process's id, which the set-up spares when it ends the program's running copies.
    platform::ProcessId own_process_id = 0;
    // Whether send_command's error says that a host holds its pipe and did not answer in time;
    // none: no error says so.
    std::function<bool(const Error&)> did_not_answer{};
    // What is known of the host on that pipe once it did not answer; none: nothing is known.
    std::function<SilentHostFacts(std::string_view pipe_name)> silent_host{};
    // Why the service's host is not running, where the service noted it; none otherwise.
    std::function<std::optional<std::string>()> why_service_host_is_not_running{};
};

}  // namespace corvane::hosting
