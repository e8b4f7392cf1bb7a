#pragma once

// A WebSocket-aware TCP proxy in front of the signalling service, for the client's side of a
// room: it passes the upgrade and then whole WebSocket frames both ways, can drop a share of the
// binary messages (relayed QUIC packets) in each direction, and can cut every connection it
// carries, as a network that loses the service would.

#include <cstdint>
#include <memory>
#include <string>

#include "corvane/base/runtime.hpp"

namespace corvane::test {

class ServiceProxy {
public:
    // In front of the service at 127.0.0.1:`service_port`; drops `loss_percent` of the binary
    // messages in each direction (deterministically: the same messages every run).
    ServiceProxy(std::uint16_t service_port, unsigned loss_percent = 0);
    ~ServiceProxy();
    ServiceProxy(const ServiceProxy&) = delete;
    ServiceProxy& operator=(const ServiceProxy&) = delete;

    std::string url() const;
    // Ends every connection carried so far, without a close frame.
    void cut();
    std::uint64_t dropped() const;

    struct State;

private:
    Runtime runtime_{{.name = "service-proxy", .workers = 1}};
    std::shared_ptr<State> state_;
};

}  // namespace corvane::test
