#pragma once

#include <optional>

#include "corvane/protocol/session_bodies.hpp"

namespace corvane::protocol {

// The region the host captures for a client's request: sizes held to 0.01 to 1 and the corner
// moved so the region stays on the display. Nothing means the whole display: a request with a
// non-finite value, or one that covers (nearly) all of it.
std::optional<Region> normalize_region(const Region& region);

}  // namespace corvane::protocol
