/*
 * Copies a host entry's id, name, service address and wake data into a separate connect target.
 */
#include "corvane/client/connect_target.hpp"

namespace corvane::client {

ConnectTarget clone_connect_target(const HostEntry& entry) {
    return ConnectTarget{
        .host_id = entry.host_id,
        .name = entry.name,
        .service_url = entry.service_url,
        .wake = entry.wake,
    };
}

}  // namespace corvane::client
