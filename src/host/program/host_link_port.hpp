#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/control_ports.hpp"
#include "corvane/link/host_link.hpp"

// The link host as the run loop, the power notices and the control pipe steer it. The run
// command hands them the running host link behind this; tests hand in one that records.
namespace corvane::host {

class HostLinkPort : public ControlLink {
public:
    // Replaces the link's paired devices, as (device id, name) pairs; a connected device no
    // longer among them is closed with code 2, "no longer paired".
    virtual void set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) = 0;
    // The PC is about to sleep (true) or woke (false); safe from any thread.
    virtual void set_host_asleep(bool asleep) = 0;
    // Closes every session with code 4, "host shut down", and stops the link's tasks.
    virtual void shutdown_host() = 0;
};

// The running host link behind the port.
std::shared_ptr<HostLinkPort> host_link_port(link::HostLink link);

}  // namespace corvane::host
