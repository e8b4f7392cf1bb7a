/*
 * Checks that UDP endpoints become texts one for one and in order, with IPv6 in brackets and its
 * scope after a percent sign.
 */
#include <gtest/gtest.h>

#include "paths/candidates.hpp"

namespace corvane::link {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

TEST(Candidates, TextsInOrder) {
    auto scoped = make_address("fe80::1").to_v6();
    scoped.scope_id(3);
    const udp::endpoint candidates[] = {
        {make_address("192.0.2.1"), 5000},
        {make_address("2001:db8:0:0:0:0:0:1"), 443},
        {scoped, 61000},
        {make_address("::ffff:198.51.100.7"), 1},
        {make_address("127.0.0.1"), 0},
    };
    // Nothing is filtered or unmapped here: the mapped address keeps its ::ffff: form and port 0
    // is written out.
    const std::vector<std::string> expected = {
        "192.0.2.1:5000", "[2001:db8::1]:443", "[fe80::1%3]:61000", "[::ffff:198.51.100.7]:1", "127.0.0.1:0",
    };
    EXPECT_EQ(candidates_as_text(candidates), expected);
    EXPECT_TRUE(candidates_as_text({}).empty());
}

}  // namespace
}  // namespace corvane::link
