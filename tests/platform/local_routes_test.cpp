#include <gtest/gtest.h>

#include "corvane/platform/local_routes.hpp"

namespace corvane::platform {
namespace {

namespace ip = boost::asio::ip;

TEST(LocalRoutes, TheSystemRoutesLoopbackFromLoopback) {
    const auto v4 = system_local_routes().route_local_ip({ip::address_v4::any(), 0}, {ip::make_address("127.0.0.1"), 53});
    ASSERT_TRUE(v4);
    EXPECT_EQ(*v4, ip::make_address("127.0.0.1"));
}

TEST(LocalRoutes, ABindTheSystemRefusesGivesNone) {
    // 192.0.2.1 (documentation) is no address of this machine, so the bind fails.
    EXPECT_EQ(system_local_routes().route_local_ip({ip::make_address("192.0.2.1"), 0}, {ip::make_address("127.0.0.1"), 53}),
              std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
