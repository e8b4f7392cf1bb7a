#pragma once

#include <memory>
#include <string>
#include <variant>

#include "corvane/link/link_status.hpp"

namespace corvane::link {

class LinkSession;

// What the host end of the link tells the host's run loop, in the order the run loop receives
// them on one channel.
namespace host_event {

// The link status changed.
struct Status {
    LinkStatus status;
    friend bool operator==(const Status&, const Status&) = default;
};

// A device presented a valid pairing proof and waits for a person to approve it.
struct PairingRequest {
    std::string device_id;  // 64 lower-case hex digits
    std::string name;       // cleaned
    std::string code;       // the six digits both sides show
    friend bool operator==(const PairingRequest&, const PairingRequest&) = default;
};

// The pending request of that device ended: denied, closed, timed out, contested, replaced, or
// its joiner left.
struct RequestGone {
    std::string device_id;
    friend bool operator==(const RequestGone&, const RequestGone&) = default;
};

// A device completed pairing: its first link session started.
struct Paired {
    std::string device_id;
    std::string name;
    friend bool operator==(const Paired&, const Paired&) = default;
};

// A new link session; the run loop takes it over.
struct Session {
    std::shared_ptr<LinkSession> session;
    friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace host_event

using HostEvent = std::variant<host_event::Status, host_event::PairingRequest, host_event::RequestGone,
                               host_event::Paired, host_event::Session>;

}  // namespace corvane::link
