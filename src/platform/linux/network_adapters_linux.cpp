/*
 * Builds a list of the machine's IPv4 interfaces, with address, hardware address, state and route
 * metric, from getifaddrs, /proc/net/route and /sys/class/net. The route table is parsed first and
 * folded into one summary per interface name, and the address walk then looks its names up there.
 * The parsers take text rather than paths, so they work without the live system. Input that can't
 * be read or parsed leaves a field at its default or drops a route line instead of failing the
 * whole listing.
 */
#include "corvane/platform/network_adapters.hpp"

#include <charconv>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace corvane::platform {
namespace {

constexpr unsigned kRouteGateway = 0x2;  // RTF_GATEWAY

// Succeeds only if the whole text is hexadecimal digits: "0003" gives 3, while empty text, a "0x"
// prefix, trailing characters or a value above 32 bits give nullopt.
std::optional<std::uint32_t> hex_number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> decimal_number(std::string_view text) {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A missing file and an empty one both give nullopt, but a file holding just a newline gives an
// empty string. The newline itself is stripped, which the strict number parsers rely on.
std::optional<std::string> first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// ARPHRD_* types that are a loopback or a tunnel rather than a network card; interfaces without
// a link layer (tun, WireGuard) report ARPHRD_NONE.
bool loopback_or_tunnel_type(unsigned type) {
    switch (type) {
    case ARPHRD_LOOPBACK:
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:
    case ARPHRD_VOID:
        return true;
    default:
        return false;
    }
}

// The maximum stands for "no such route seen", so std::min can fold in the first metric without a
// special case.
struct InterfaceRoutes {
    bool has_gateway = false;
    std::uint32_t default_metric = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t any_metric = std::numeric_limits<std::uint32_t>::max();
};

class SystemNetworkAdapters final : public NetworkAdapters {
public:
    std::vector<AdapterFacts> ipv4_adapters() override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return {};
        // Frees the list on leaving the function; the entry pointers used in the loop below point
        // into it.
        const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);

        std::map<std::string, InterfaceRoutes> routes;
        std::ifstream route_file("/proc/net/route");
        std::ostringstream route_text;
        route_text << route_file.rdbuf();
        for (const auto& route : read_kernel_routes(route_text.str())) {
            auto& facts = routes[route.interface_name];
            facts.any_metric = std::min(facts.any_metric, route.metric);
            if (route.default_route) {
                facts.has_gateway = true;
                facts.default_metric = std::min(facts.default_metric, route.metric);
            }
        }

        // One adapter per interface with an IPv4 address, in the order the system lists them.
        std::vector<std::string> order;
        std::map<std::string, AdapterFacts> adapters;
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
            const std::string name = entry->ifa_name;
            auto [it, added] = adapters.try_emplace(name);
            auto& facts = it->second;
            // A further IPv4 address on the same interface is ignored: the first one listed
            // supplies the facts, and the name enters the order once.
            if (!added) continue;
            order.push_back(name);
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const std::uint32_t address = ntohl(v4->sin_addr.s_addr);
            facts.has_unicast = true;
            facts.ipv4 = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};

            const std::string folder = "/sys/class/net/" + name + "/";
            if (const auto text = first_line_of(folder + "address")) facts.hardware_address = read_hardware_address(*text);
            const auto type = first_line_of(folder + "type");
            const auto type_number = type ? decimal_number(*type) : std::nullopt;
            facts.loopback_or_tunnel = (entry->ifa_flags & IFF_LOOPBACK) != 0 ||
                                       (type_number && loopback_or_tunnel_type(*type_number));
            // Drivers that do not track the carrier say "unknown"; the running flag tells then.
            const auto state = first_line_of(folder + "operstate");
            // A missing operstate equals neither word, so the adapter counts as down.
            facts.up = state == "up" || (state == "unknown" && (entry->ifa_flags & IFF_RUNNING) != 0);

            if (const auto found = routes.find(name); found != routes.end()) {
                facts.has_gateway = found->second.has_gateway;
                // With a gateway, only default routes count: a default route at metric 100 beside
                // a subnet route at 0 reports 100, not 0.
                facts.metric = facts.has_gateway ? found->second.default_metric : found->second.any_metric;
            } else {
                facts.metric = std::numeric_limits<std::uint32_t>::max();
            }
        }
        std::vector<AdapterFacts> result;
        result.reserve(order.size());
        // Moving out of the map is fine because no name occurs twice in the order.
        for (const auto& name : order) result.push_back(std::move(adapters[name]));
        return result;
    }
};

}  // namespace

std::vector<KernelRoute> read_kernel_routes(std::string_view text) {
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT, the first line
    // naming the columns; addresses in hexadecimal.
    std::vector<KernelRoute> routes;
    bool heading = true;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop
        // forever.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (heading) {
            heading = false;
            continue;
        }
        std::vector<std::string_view> columns;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto stop = line.find_first_of(" \t");
            columns.push_back(line.substr(0, stop));
            line.remove_prefix(stop == std::string_view::npos ? line.size() : stop);
        }
        // Mask, at index 7, is the last column read, so longer lines are accepted and shorter ones
        // skipped.
        if (columns.size() < 8) continue;
        const auto destination = hex_number(columns[1]);
        const auto flags = hex_number(columns[3]);
        const auto metric = decimal_number(columns[6]);
        const auto mask = hex_number(columns[7]);
        if (!destination || !flags || !metric || !mask) continue;
        // Destination and mask are only compared with zero, so their byte order doesn't matter.
        // Flags 0003 contain the gateway bit, 0001 do not; a zero route without it still counts
        // towards any_metric.
        routes.push_back({
            .interface_name = std::string(columns[0]),
            .default_route = *destination == 0 && *mask == 0 && (*flags & kRouteGateway) != 0,
            .metric = *metric,
        });
    }
    return routes;
}

// Expects two-digit hexadecimal pairs joined by single colons: "00:1a" gives {0, 26}. A trailing
// colon, a lone digit or another separator discards everything and returns an empty vector.
std::vector<std::uint8_t> read_hardware_address(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    if (text.empty()) return bytes;
    while (true) {
        if (text.size() < 2) return {};
        const auto value = hex_number(text.substr(0, 2));
        if (!value) return {};
        // Bytes past the eighth are dropped but still parsed, so a malformed tail rejects the
        // whole address.
        if (bytes.size() < 8) bytes.push_back(static_cast<std::uint8_t>(*value));
        text.remove_prefix(2);
        if (text.empty()) return bytes;
        if (text.front() != ':') return {};
        text.remove_prefix(1);
    }
}

NetworkAdapters& system_network_adapters() {
    static SystemNetworkAdapters adapters;
    return adapters;
}

}  // namespace corvane::platform
