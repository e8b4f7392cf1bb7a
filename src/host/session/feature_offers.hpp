#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane/protocol/window_bodies.hpp"

// The pieces of `welcome` and `wake` that are decisions of their own.
namespace corvane::host {

struct HostSession;

// What `handle_hello` established before the offers are weighed.
struct OfferFacts {
    bool gamepad_bus_open = false;
    bool pen_device = false;
    bool covers_available = false;
};

// The feature words granted, in the host's order, out of those the client offered.
std::vector<std::string> accept_offers(std::span<const std::string> offered, HostSession& session,
                                       const OfferFacts& facts);
// The adapter whose addresses wake this PC, without the token; none when no adapter qualifies.
std::optional<protocol::WakeInfo> wake_adapter_info();

}  // namespace corvane::host
