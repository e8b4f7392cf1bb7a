/*
 * Checks on a newly opened IPv6 UDP socket that make_non_inheritable leaves the close-on-exec flag
 * set, then calls disable_udp_connection_reset on the same socket.
 */
#include "corvane/platform/udp_socket_options.hpp"

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

TEST(UdpSocketOptions, ANonInheritableSocketClosesOnExec) {
    boost::asio::io_context context;
    boost::asio::ip::udp::socket socket(context, boost::asio::ip::udp::v6());
    ASSERT_TRUE(make_non_inheritable(socket));
    EXPECT_NE(::fcntl(socket.native_handle(), F_GETFD) & FD_CLOEXEC, 0);
    disable_udp_connection_reset(socket);
}

}  // namespace
}  // namespace corvane::platform
