#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvane/hosting/host_device.hpp"
#include "corvane/hosting/hosting_request.hpp"

// The window's handle on the host that runs on this PC: what the window knows of it and what it
// asks of it, behind an interface, so that the window depends on no host code. The controller
// behind it does its work on threads of its own; no call waits on a pipe or a prompt.
namespace corvane::hosting {

// The part of the host's state that the window shows.
struct HostSummary {
    std::string host_name{};
    std::vector<HostDevice> devices{};
    std::optional<std::string> service_error{};
    std::optional<std::string> connected_client{};  // the connected device's name
    std::optional<std::string> privacy_problem{};
    // The pairings the host could not save, which hold only until the host ends, in one
    // sentence; a host that marks each such device in `devices` says it there too.
    std::optional<std::string> paired_problem{};
    std::uint32_t idle_minutes = 0;
    bool cover_screens = false;
    bool can_cover = false;
    bool lock_when_ended = false;
    bool as_service = false;
    bool service_connected = false;
    bool may_manage = false;  // the user may steer the host without an administrator

    friend bool operator==(const HostSummary&, const HostSummary&) = default;
};

namespace host_status {
struct Unknown {  // nothing asked yet
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct NotRunning {  // no host found
    friend bool operator==(const NotRunning&, const NotRunning&) = default;
};
struct ServiceUnreachable {  // the same while the service's host is in use
    // Why the service's host is not running, where the service knows (it ended at its start).
    std::optional<std::string> why{};
    friend bool operator==(const ServiceUnreachable&, const ServiceUnreachable&) = default;
};
struct Running {
    HostSummary summary{};
    friend bool operator==(const Running&, const Running&) = default;
};
// A host holds its pipe and did not answer within its limit: it runs, stopped or hung, say.
struct NotAnswering {
    // Its own mark of when it last could answer (what every reader names), else the first
    // question of a row it left unanswered.
    std::chrono::system_clock::time_point since{};
    // The service's own host, which the service started and starts again once it ends.
    bool service = false;
    friend bool operator==(const NotAnswering&, const NotAnswering&) = default;
};
}  // namespace host_status
using HostStatus = std::variant<host_status::Unknown, host_status::NotRunning, host_status::ServiceUnreachable,
                                host_status::Running, host_status::NotAnswering>;

namespace setup_status {
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Installing {
    friend bool operator==(const Installing&, const Installing&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Failed {
    std::string text{};
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct Opening {  // the installed program has been started and takes over
    friend bool operator==(const Opening&, const Opening&) = default;
};
struct Installed {  // the set-up succeeded; the installed program is being started
    friend bool operator==(const Installed&, const Installed&) = default;
};
}  // namespace setup_status
using SetupStatus = std::variant<setup_status::Idle, setup_status::Installing, setup_status::Cancelled,
                                 setup_status::Failed, setup_status::Opening, setup_status::Installed>;

// What the window knows of the host on this PC, copied out whole.
struct HostingState {
    HostStatus status{};
    std::optional<std::string> last_error{};  // of the last request that failed
    SetupStatus setup{};
    // When this program's file is not the installed program's: 1, or 2 while the service's host
    // is in use; otherwise 0.
    std::uint8_t other_copy = 0;

    friend bool operator==(const HostingState&, const HostingState&) = default;
};

class HostOnThisPc {
public:
    virtual ~HostOnThisPc() = default;

    // A copy of what is known now; never waits for the host.
    virtual HostingState hosting_state() const = 0;
    // Hands a request over and returns at once; its outcome shows in later states.
    virtual void submit_hosting_request(HostingRequest request) = 0;
    // The callback (any thread calls it) that wakes the window when the state changes;
    // replaces an earlier one.
    virtual void set_waker(std::function<void()> waker) = 0;
    // Whether the state is looked at regularly (while the window shows the host list).
    virtual void set_watching(bool on) = 0;
};

}  // namespace corvane::hosting
