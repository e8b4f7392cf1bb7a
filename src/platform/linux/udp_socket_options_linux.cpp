#include "corvane/platform/udp_socket_options.hpp"

#include <fcntl.h>

#include "corvane/platform/system_error.hpp"

namespace corvane::platform {

Status make_non_inheritable(boost::asio::ip::udp::socket& socket) {
    const int fd = socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return fail(last_system_error());
    return {};
}

// Linux reports ICMP errors on an unconnected UDP socket only when IP_RECVERR is set, which the
// link never sets: there is nothing to switch off.
void disable_udp_connection_reset(boost::asio::ip::udp::socket&) {}

}  // namespace corvane::platform
