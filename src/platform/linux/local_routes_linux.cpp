#include "corvane/platform/local_routes.hpp"
#include "linux/owned_descriptor.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::platform {
namespace {

namespace ip = boost::asio::ip;

// Connecting a UDP socket makes the kernel look the route up and fix the source address, which
// getsockname then tells; nothing goes on the wire.
class SystemLocalRoutes final : public LocalRoutes {
public:
    std::optional<ip::address> route_local_ip(const ip::udp::endpoint& bind, const ip::udp::endpoint& target) override {
        const OwnedDescriptor socket(::socket(bind.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (socket.get() < 0) return std::nullopt;
        if (::bind(socket.get(), bind.data(), static_cast<socklen_t>(bind.size())) != 0) return std::nullopt;
        if (::connect(socket.get(), target.data(), static_cast<socklen_t>(target.size())) != 0) return std::nullopt;
        ip::udp::endpoint local;
        socklen_t length = static_cast<socklen_t>(local.capacity());
        if (::getsockname(socket.get(), local.data(), &length) != 0) return std::nullopt;
        local.resize(length);
        const ip::address address = local.address();
        if (address.is_unspecified()) return std::nullopt;
        return address;
    }
};

}  // namespace

LocalRoutes& system_local_routes() {
    static SystemLocalRoutes routes;
    return routes;
}

}  // namespace corvane::platform
