#include "session/feature_offers.hpp"

// Stand-ins: nothing is granted and no adapter wakes this PC.
namespace corvane::host {

std::vector<std::string> accept_offers(std::span<const std::string>, HostSession&, const OfferFacts&) { return {}; }

std::optional<protocol::WakeInfo> wake_adapter_info() { return std::nullopt; }

}  // namespace corvane::host
