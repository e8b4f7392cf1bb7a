/*
 * Derives keys for this end's role; without material, the close is only queued on the strand and
 * may follow the nullopt.
 */
#include "transport/connection_path_keys.hpp"

#include "common/end_reason.hpp"
#include "transport/link_connection.hpp"

namespace corvane::link {

std::optional<PathKeys> path_keys(LinkConnection& connection, bool is_host) {
    const auto material = connection.path_key_material();
    if (!material) {
        connection.close(kCloseError, "no keys");
        return std::nullopt;
    }
    return derive_path_keys(*material, is_host);
}

}  // namespace corvane::link
