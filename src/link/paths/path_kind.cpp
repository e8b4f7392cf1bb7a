/*
 * Maps each path kind to fixed text, once as the enum's own name and once in plain wording.
 */
#include "corvane/link/path_kind.hpp"

namespace corvane::link {

std::string_view debug_text(PathKind kind) {
    switch (kind) {
        case PathKind::Relay: return "Relay";
        case PathKind::DirectLocal: return "DirectLocal";
        case PathKind::DirectIpv6: return "DirectIpv6";
        case PathKind::DirectInternet: return "DirectInternet";
        case PathKind::Loopback: return "Loopback";
    }
    // A value outside the enum reads as the relay; with no default case, compilers can warn when a
    // new kind is left out.
    return "Relay";
}

std::string_view display_text(PathKind kind) {
    switch (kind) {
        case PathKind::Relay: return "relay";
        case PathKind::DirectLocal: return "direct (LAN)";
        case PathKind::DirectIpv6: return "direct (IPv6)";
        case PathKind::DirectInternet: return "direct (internet)";
        case PathKind::Loopback: return "loopback";
    }
    return "relay";
}

}  // namespace corvane::link
