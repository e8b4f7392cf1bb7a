#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// What the window asks of the host on this PC through the hosting controller, and the clean-ups
// of the controller's list of requests that wait to finish.
namespace corvane::hosting {

namespace hosting_request {
struct Disconnect {  // end the session connected to the host
    friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct OpenPairing {  // show the host's pairing window
    friend bool operator==(const OpenPairing&, const OpenPairing&) = default;
};
struct ForgetDevice {  // remove a paired device
    std::string device_id{};
    friend bool operator==(const ForgetDevice&, const ForgetDevice&) = default;
};
struct CoverScreens {  // cover this PC's screens while a device is connected
    bool on = false;
    friend bool operator==(const CoverScreens&, const CoverScreens&) = default;
};
struct LockWhenEnded {  // lock this PC when a session ends
    bool on = false;
    friend bool operator==(const LockWhenEnded&, const LockWhenEnded&) = default;
};
struct IdleMinutes {  // end sessions idle for this many minutes
    std::uint32_t minutes = 0;
    friend bool operator==(const IdleMinutes&, const IdleMinutes&) = default;
};
struct SetUp {  // set the service up on this PC
    friend bool operator==(const SetUp&, const SetUp&) = default;
};
struct OpenInstalled {  // start the installed program and give way to it
    friend bool operator==(const OpenInstalled&, const OpenInstalled&) = default;
};
}  // namespace hosting_request

// Two requests are equal when kind and payload are (device ids byte for byte).
using HostingRequest =
    std::variant<hosting_request::Disconnect, hosting_request::OpenPairing, hosting_request::ForgetDevice,
                 hosting_request::CoverScreens, hosting_request::LockWhenEnded, hosting_request::IdleMinutes,
                 hosting_request::SetUp, hosting_request::OpenInstalled>;

// Removes every request equal to the given one; the rest keep their order.
void remove_pending_request(std::vector<HostingRequest>& requests, const HostingRequest& request);

// Removes every request the finished one settles: those of its kind, and for ForgetDevice only
// those of the same device. A finished on/off or minutes request settles every request of its
// kind, whatever value each carries. The rest keep their order.
void remove_matching_requests(std::vector<HostingRequest>& requests, const HostingRequest& finished);

}  // namespace corvane::hosting
