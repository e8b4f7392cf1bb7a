/*
 * Checks two readers of Linux network data on fixed text, so no real interface is needed. One
 * takes a kernel route table and returns its routes in order; the other takes a hardware address
 * and returns its bytes.
 */
#include <gtest/gtest.h>

#include "corvane/platform/network_adapters.hpp"

namespace corvane::platform {
namespace {

TEST(NetworkAdaptersKernelRoutes, ReadsDefaultRoutesAndMetrics) {
    const std::string text =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
        "wlan0\t00000000\t0100A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        "tun0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"
        "broken line\n"
        "eth1\tzz\t00000000\t0001\t0\t0\t5\t00000000\t0\t0\t0\n";
    const auto routes = read_kernel_routes(text);
    // Seven lines go in and four routes come out: the header, the broken line and the row whose
    // destination is not hexadecimal are dropped without failing the rest. The assertion stops the
    // test here, since the indexing below needs four entries.
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].interface_name, "eth0");
    EXPECT_TRUE(routes[0].default_route);
    EXPECT_EQ(routes[0].metric, 100u);
    EXPECT_FALSE(routes[1].default_route);
    EXPECT_EQ(routes[2].interface_name, "wlan0");
    EXPECT_EQ(routes[2].metric, 600u);
    // A default destination without a gateway (a point-to-point link) is no default gateway.
    EXPECT_FALSE(routes[3].default_route);
}

TEST(NetworkAdaptersKernelRoutes, ReadsHardwareAddresses) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"0a:1b:2c:3d:4e:5f", {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}},
        {"AA:BB:CC:DD:EE:FF", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"00:00:00:00:00:00", {0, 0, 0, 0, 0, 0}},
        // InfiniBand's 20 bytes are cut to 8.
        {"80:00:00:48:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c", {0x80, 0, 0, 0x48, 0xfe, 0x80, 0, 0}},
        {"", {}},
        {"0a:1b:", {}},
        {"0a-1b-2c-3d-4e-5f", {}},
        {"0a:1g:2c:3d:4e:5f", {}},
        {"a:1b", {}},
    };
    // Malformed text gives an empty list, never the bytes read before the fault. Upper and lower
    // case digits read alike.
    for (const auto& c : cases) EXPECT_EQ(read_hardware_address(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace corvane::platform
