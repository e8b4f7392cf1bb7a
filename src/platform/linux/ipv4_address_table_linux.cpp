/*
 * Lists the IPv4 addresses of the machine's network interfaces with their masks. Each call asks
 * the system afresh and caches nothing, so the one shared object holds no state of its own.
 */
#include "corvane/platform/ipv4_address_table.hpp"

#include <memory>

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane::platform {
namespace {

namespace ip = boost::asio::ip;

ip::address_v4 address_of(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return ip::address_v4::any();
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    return ip::address_v4(ntohl(v4->sin_addr.s_addr));
}

class SystemIpv4AddressTable final : public Ipv4AddressTable {
public:
    std::vector<Ipv4AddressEntry> entries() override {
        ifaddrs* list = nullptr;
        // A failed query looks to the caller like a machine without IPv4 addresses.
        if (::getifaddrs(&list) != 0) return {};
        const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
        std::vector<Ipv4AddressEntry> entries;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            // An address without a mask gets the zero mask, which no subnet test accepts.
            entries.push_back({address_of(entry->ifa_addr), address_of(entry->ifa_netmask)});
        }
        return entries;
    }
};

}  // namespace

Ipv4AddressTable& system_ipv4_address_table() {
    static SystemIpv4AddressTable table;
    return table;
}

}  // namespace corvane::platform
