#pragma once

#include "corvane/client_session/connect_target.hpp"
#include "corvane/pairing/host_list.hpp"

namespace corvane::client {

// The connect details of a saved host, copied so that the connect and reconnect tasks work on
// their own copy while the list changes.
client_session::ConnectTarget clone_connect_target(const pairing::HostEntry& entry);

}  // namespace corvane::client
