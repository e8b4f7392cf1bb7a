#pragma once

#include <optional>

#include "paths/path_keys.hpp"

namespace corvane::link {

class LinkConnection;

// The path keys of an established connection, from the material its handshake exported. When
// there is none, there are no keys, and the connection is closed with code 1 and "no keys".
std::optional<PathKeys> path_keys(LinkConnection& connection, bool is_host);

}  // namespace corvane::link
