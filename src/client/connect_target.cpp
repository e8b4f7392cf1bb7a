/*
 * Builds a connect target by copying the host entry's id, name, service URL and wake data, leaving
 * the entry unchanged.
 */
#include "corvane/client/connect_target.hpp"

namespace corvane::client {

client_session::ConnectTarget clone_connect_target(const pairing::HostEntry& entry) {
    return client_session::ConnectTarget{
        .host_id = entry.host_id,
        .name = entry.name,
        .service_url = entry.service_url,
        .wake = entry.wake,
    };
}

}  // namespace corvane::client
