#pragma once

#include <string>

namespace corvane::link {

// The STUN servers candidate gathering asks: server A (IPv4, port 3478) first, then server B (port
// 19302), which also answers over IPv6. Both are public services of outside parties; a program on
// a closed network (and the local demo) leaves both empty to ask none, and tests point them at
// responders of their own.
struct StunServers {
    std::string server_a = "stun.cloudflare.com:3478";
    std::string server_b = "stun.l.google.com:19302";
};

}  // namespace corvane::link
