#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/wake_adapter.hpp"

// The pieces of `welcome` and `wake` that are decisions of their own: the feature words granted
// here, and the adapter whose addresses wake this PC (`wake_adapter_info`).
namespace corvane::host {

struct HostSession;

// What `handle_hello` established before the offers are weighed.
struct OfferFacts {
    bool gamepad_bus_open = false;
    bool pen_device = false;
    bool covers_available = false;
};

// The words of the host's table, in its order, that were offered (byte for byte) and whose
// condition holds; each condition is asked only for a word that was offered.
std::vector<std::string> granted_features(std::span<const std::string> offered,
                                          const std::function<bool(std::string_view)>& condition);

// The feature words granted, in the host's order, out of those the client offered; the
// conditions are read from the session and the host's options now.
std::vector<std::string> accept_offers(std::span<const std::string> offered, HostSession& session,
                                       const OfferFacts& facts);

}  // namespace corvane::host
