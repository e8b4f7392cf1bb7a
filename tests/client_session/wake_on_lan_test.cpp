/*
 * Covers waking a sleeping host, from the parsing of its MAC address to datagrams on a wire. The
 * pure steps (parsing, building the packet, choosing the interface) are checked with tables of
 * cases. Sending is then checked through its answer and its debug log where it must fail, and
 * between two network namespaces joined by a veth pair where the packets must arrive. The tests
 * with namespaces skip themselves where these cannot be made.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "corvane/client/wake_on_lan.hpp"
#include "support/log_capture.hpp"
#include "support/fake_ipv4_address_table.hpp"
#include "support/veth_pair.hpp"

namespace corvane::client {
namespace {

using boost::asio::ip::make_address_v4;
using platform::Ipv4AddressEntry;

Ipv4AddressEntry entry(const char* address, const char* mask) {
    return {make_address_v4(address), make_address_v4(mask)};
}

TEST(WakeOnLanParseMac, ReadsSixHexPairsWithOneKindOfSeparator) {
    const MacAddress aabb{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Besides wrong counts and lengths, the table holds a sign in place of a digit, which lenient
    // number parsers accept, and the all-zero and all-ones addresses, which are well formed but
    // refused. The last case shows that a single nonzero byte is enough.
    const std::pair<const char*, std::optional<MacAddress>> cases[] = {
        {"AA-BB-CC-DD-EE-FF", aabb},
        {"aa:bb:cc:dd:ee:ff", aabb},
        {"aA:Bb:cC:dD:eE:Ff", aabb},
        {"01:02:03:04:05:06", MacAddress{1, 2, 3, 4, 5, 6}},
        {"aa-bb:cc:dd:ee:ff", std::nullopt},  // split at "-": two parts
        {"aa:bb:cc:dd:ee", std::nullopt},
        {"aa:bb:cc:dd:ee:ff:00", std::nullopt},
        {"a:bb:cc:dd:ee:ff", std::nullopt},
        {"aaa:bb:cc:dd:ee:ff", std::nullopt},
        {"aa:bb:cc:dd:ee:fg", std::nullopt},
        {"+a:bb:cc:dd:ee:ff", std::nullopt},
        {"aa:bb:cc:dd:ee:ff:", std::nullopt},
        {"aabbccddeeff", std::nullopt},
        {"", std::nullopt},
        {"00:00:00:00:00:00", std::nullopt},
        {"ff-FF-ff-FF-ff-FF", std::nullopt},
        {"00:00:00:00:00:01", MacAddress{0, 0, 0, 0, 0, 1}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_mac(text), expected) << text;
}

TEST(WakeOnLanMagicPacket, IsSixFfBytesThenTheAddressSixteenTimes) {
    // The packet is 6 + 16 * 6 = 102 bytes. The six address bytes all differ, so a swapped or
    // repeated byte shows in the hex text.
    const auto packet = magic_packet({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB});
    std::string hex;
    for (const auto byte : packet) hex += fmt::format("{:02x}", byte);
    std::string expected = "ffffffffffff";
    for (int i = 0; i < 16; ++i) expected += "0123456789ab";
    EXPECT_EQ(hex, expected);
}

TEST(WakeOnLanChooseWakeRoute, TakesTheFirstInterfaceWhoseSubnetHoldsTheHost) {
    // The order matters, as the first fitting entry wins. The /32 and zero-mask entries stand
    // before the usable ones: a zero mask would hold every host, so if it were not passed over it
    // would catch even 8.8.8.8. The last two entries share a subnet, to show which of them is
    // taken.
    const std::vector table{
        entry("127.0.0.1", "255.0.0.0"),    entry("10.0.0.7", "255.255.255.255"), entry("192.168.1.20", "0.0.0.0"),
        entry("172.16.0.2", "255.255.0.0"), entry("192.168.1.5", "255.255.255.0"),
        entry("192.168.1.6", "255.255.255.0"),
    };
    struct Case {
        const char* what;
        const char* host;
        std::optional<WakeRoute> expected;
    };
    const auto route = [](const char* local, const char* host, const char* broadcast) {
        return WakeRoute{make_address_v4(local), make_address_v4(host), make_address_v4(broadcast)};
    };
    const Case cases[] = {
        {"a host on the /24", "192.168.1.20", route("192.168.1.5", "192.168.1.20", "192.168.1.255")},
        {"this PC's own address is skipped for that interface", "192.168.1.5",
         route("192.168.1.6", "192.168.1.5", "192.168.1.255")},
        {"the network address", "192.168.1.0", std::nullopt},
        {"the broadcast address", "192.168.1.255", std::nullopt},
        {"a /16", "172.16.200.1", route("172.16.0.2", "172.16.200.1", "172.16.255.255")},
        {"a /32 or zero mask is never used", "10.0.0.8", std::nullopt},
        {"on no subnet", "8.8.8.8", std::nullopt},
        {"a leading zero", "192.168.1.020", std::nullopt},
        {"a part above 255", "192.168.1.256", std::nullopt},
        {"three parts", "192.168.1", std::nullopt},
        {"five parts", "192.168.1.2.3", std::nullopt},
        {"blanks", " 192.168.1.20", std::nullopt},
        {"empty", "", std::nullopt},
        {"a name", "host.local", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_wake_route(c.host, table), c.expected) << c.what;
    // The same host has a route in the table above, so only the empty table can be the reason
    // here.
    EXPECT_EQ(choose_wake_route("192.168.1.20", {}), std::nullopt);
}

TEST(WakeOnLanSendMagicPacket, SendsNothingWithoutAnAddressOrASubnet) {
    const std::vector table{entry("192.168.1.5", "255.255.255.0")};
    const protocol::WakeInfo no_ipv4{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = std::nullopt, .token = "ab"};
    const protocol::WakeInfo bad_mac{.mac = "aa:bb:cc:dd:ee", .ipv4 = "192.168.1.20", .token = std::nullopt};
    const protocol::WakeInfo elsewhere{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "10.1.1.1", .token = std::nullopt};
    // Each wake lacks one thing: an IPv4 address, a sixth pair in the MAC address, or a subnet of
    // the table that holds the host.
    for (const auto& wake : {no_ipv4, bad_mac, elsewhere}) EXPECT_EQ(send_magic_packet(wake, table), false);
}

// No packet left, so the wake did not happen: the caller must not count it as sent.
TEST(WakeOnLanSendMagicPacket, ASocketThatCannotBeBoundSendsNothingAndSaysSo) {
    // 192.0.2.0/24 is for documentation: no interface of this machine has its addresses.
    const std::vector table{entry("192.0.2.5", "255.255.255.0")};
    const protocol::WakeInfo wake{.mac = "aa:bb:cc:dd:ee:ff", .ipv4 = "192.0.2.20", .token = std::nullopt};
    ::corvane::test::LogCapture log;
    EXPECT_FALSE(send_magic_packet(wake, table));
    std::vector<std::string> lines;
    for (const auto& line : log.events()) {
        // Other log lines may be captured too; just the wake code's debug lines are counted.
        if (line.target == "jexclient::wake" && line.level == log::Level::Debug) lines.push_back(line.message);
    }
    ASSERT_EQ(lines.size(), 1u);
    // Checks the start alone, since the system's own error text follows it.
    EXPECT_TRUE(lines[0].starts_with("could not open a socket on 192.0.2.5 for the magic packet: ")) << lines[0];
}

TEST(WakeOnLanLocalIpv4Table, ReadsTheGivenTableAndTheSystems) {
    test::FakeIpv4AddressTable fake;
    // An address the test picks shows that the table passed in is the one read; the call without
    // an argument below reads the system's.
    fake.set({entry("10.1.2.3", "255.255.0.0")});
    EXPECT_EQ(local_ipv4_table(fake), std::vector{entry("10.1.2.3", "255.255.0.0")});
    // Every Linux machine has its loopback address.
    const auto system = local_ipv4_table();
    EXPECT_NE(std::ranges::find(system, entry("127.0.0.1", "255.0.0.0")), system.end());
}

// A UDP socket on port 9 of all addresses that tells each datagram's destination address.
class WakeListener {
public:
    WakeListener() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        // Zeroed, the address part means all addresses, so the socket takes datagrams sent to the
        // host's own address as well as to the broadcast address.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kWakePort);
        // A constructor cannot return a failure, so the result is kept for the test to assert.
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~WakeListener() { ::close(fd_); }
    bool bound() const { return bound_; }

    struct Datagram {
        std::string from;
        std::string to;
        std::vector<std::uint8_t> bytes;
    };

    // The next datagram, or none after the limit (only a test that is about to fail waits for it).
    std::optional<Datagram> receive() {
        pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
        // Anything but 1 is a timeout (0) or an error (-1), and both give no datagram.
        if (::poll(&ready, 1, 10'000) != 1) return std::nullopt;
        // Far more than the 102 bytes of a magic packet, so a packet with bytes too many is seen
        // at its full length rather than cut to fit.
        std::vector<std::uint8_t> buffer(2048);
        sockaddr_in from{};
        // The CMSG macros read headers straight from this buffer, so it needs the alignment of a
        // cmsghdr.
        alignas(cmsghdr) char control[256];
        iovec io{.iov_base = buffer.data(), .iov_len = buffer.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const auto got = ::recvmsg(fd_, &message, 0);
        if (got < 0) return std::nullopt;
        Datagram datagram;
        datagram.bytes.assign(buffer.begin(), buffer.begin() + got);
        // The socket gives the address in network byte order, while address_v4 takes a number in
        // host order.
        datagram.from = boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)).to_string();
        for (auto* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            // Copied out because the data of a control message need not be aligned for the struct.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // ipi_addr is the destination in the packet's header, so a broadcast shows as the
            // broadcast address; ipi_spec_dst would give the local address instead.
            datagram.to = boost::asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)).to_string();
        }
        return datagram;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// Both subnets run over the same veth, so a packet sent from the wrong local address would still
// arrive. That is why the sender's address is checked along with the bytes and destinations.
TEST(WakeOnLanSendMagicPacket, ReachesTheHostAndItsSubnetsBroadcastFromTheRightInterface) {
    test::VethPair veth;
    if (!veth.problem().empty()) GTEST_SKIP() << "cannot make two network namespaces joined by a veth pair: " << veth.problem();
    // A second subnet on the same veth, listed after the first: the host sleeps on this one.
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"-n", veth.host_ns(), "addr", "add", "192.168.77.1/24", "dev", veth.host_if()},
             {"-n", veth.client_ns(), "addr", "add", "192.168.77.2/24", "dev", veth.client_if()},
         }) {
        const auto problem = veth.ip(step);
        ASSERT_TRUE(problem.empty()) << problem;
    }

    std::optional<WakeListener> listener;
    // A socket stays in the network namespace it was created in, so the listener must be built
    // inside the host's but can be read from outside later. It is bound before anything is sent,
    // as a datagram to a port without a socket is lost.
    ASSERT_TRUE(test::VethPair::inside(veth.host_ns(), [&] { listener.emplace(); }));
    ASSERT_TRUE(listener->bound());

    std::vector<platform::Ipv4AddressEntry> table;
    bool sent = false;
    const protocol::WakeInfo wake{.mac = "0A-1B-2C-3D-4E-5F", .ipv4 = "192.168.77.1", .token = std::nullopt};
    // Reading the table and sending both happen in the client's namespace; elsewhere the table
    // would list other interfaces.
    ASSERT_TRUE(test::VethPair::inside(veth.client_ns(), [&] {
        table = local_ipv4_table();
        sent = send_magic_packet(wake, table);
    }));
    // The veth pair's own subnet must be listed too: it is the wrong choice that the sender has to
    // pass over.
    EXPECT_NE(std::ranges::find(table, entry("10.213.7.2", "255.255.255.0")), table.end());
    EXPECT_NE(std::ranges::find(table, entry("192.168.77.2", "255.255.255.0")), table.end());
    EXPECT_TRUE(sent);

    const auto packet = magic_packet({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});
    const std::vector<std::uint8_t> expected(packet.begin(), packet.end());
    std::vector<std::string> destinations;
    for (int i = 0; i < 2; ++i) {
        const auto datagram = listener->receive();
        ASSERT_TRUE(datagram) << "datagram " << i << " did not arrive";
        EXPECT_EQ(datagram->from, "192.168.77.2");
        EXPECT_EQ(datagram->bytes, expected);
        destinations.push_back(datagram->to);
    }
    EXPECT_EQ(destinations, (std::vector<std::string>{"192.168.77.1", "192.168.77.255"}));
}

// Each failed send is logged and the next destination still tried; when none left, the answer
// is that nothing was sent.
TEST(WakeOnLanSendMagicPacket, TriesEveryDestinationAndSaysNothingLeftWhenEverySendFails) {
    test::VethPair veth;
    if (!veth.problem().empty()) GTEST_SKIP() << "cannot make two network namespaces joined by a veth pair: " << veth.problem();
    // With the link down its address stays, but nothing routes through it.
    const auto problem = veth.ip({"-n", veth.client_ns(), "link", "set", veth.client_if(), "down"});
    ASSERT_TRUE(problem.empty()) << problem;
    ::corvane::test::LogCapture log;
    // Starts as true, so the check below passes only if the call really answered false.
    bool sent = true;
    const protocol::WakeInfo wake{.mac = "0A-1B-2C-3D-4E-5F", .ipv4 = "10.213.7.1", .token = std::nullopt};
    ASSERT_TRUE(test::VethPair::inside(veth.client_ns(), [&] {
        // The table is written by hand, so the route does not depend on what the system lists for
        // an interface that is down.
        sent = send_magic_packet(wake, std::vector{entry("10.213.7.2", "255.255.255.0")});
    }));
    EXPECT_FALSE(sent);
    std::vector<std::string> lines;
    for (const auto& line : log.events()) {
        if (line.target == "jexclient::wake" && line.level == log::Level::Debug) lines.push_back(line.message);
    }
    // One line for each destination shows that the first failure did not end the loop. Both are
    // send errors; a failed bind would have left a single line of another form.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with("magic packet to 10.213.7.1:9: ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("magic packet to 10.213.7.255:9: ")) << lines[1];
}

}  // namespace
}  // namespace corvane::client
