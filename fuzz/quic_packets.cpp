// Packets from an unknown peer at a host: the first one may open a connection (when it reads as
// a client's Initial), the rest are fed to it with timers in between. Nothing a peer sends may
// crash the host's QUIC layer or make it write a packet larger than its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

#include "corvane/link/identity.hpp"
#include "transport/quic_config.hpp"
#include "transport/quic_connection.hpp"

namespace {

using namespace corvane::link;

QuicAddress placeholder(std::uint8_t last) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    bytes[0] = 0x01;
    bytes[15] = last;
    return QuicAddress(boost::asio::ip::address_v6(bytes), 1);
}

const std::shared_ptr<const QuicConfig>& host_config() {
    static const auto config = host_quic_config(generate_identity(), generate_identity().device_id()).value();
    return config;
}

// The input as packets: each a 2-byte big-endian length and that many bytes.
std::vector<std::span<const std::uint8_t>> packets_of(std::span<const std::uint8_t> input) {
    std::vector<std::span<const std::uint8_t>> packets;
    while (input.size() >= 2) {
        const std::size_t length = std::min<std::size_t>(input[0] << 8 | input[1], input.size() - 2);
        packets.push_back(input.subspan(2, length));
        input = input.subspan(2 + length);
    }
    return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto packets = packets_of({data, size});
    if (packets.empty()) return 0;
    std::vector<std::uint8_t> packet(1200);
    (void)QuicConnection::refusal(packets[0]);
    if (!QuicConnection::is_initial(packets[0])) return 0;
    QuicTime now = QuicTime(std::chrono::hours(1));
    auto connection = QuicConnection::accept(host_config(), placeholder(0), placeholder(1), packets[0], now);
    if (!connection) return 0;
    std::vector<std::uint8_t> out(kMaxPacketSize);
    for (std::size_t i = 1; i < packets.size(); ++i) {
        (*connection)->receive(packets[i], now);
        while ((*connection)->write_packet(out, now) > 0) {
        }
        now += std::chrono::milliseconds(packets[i].empty() ? 500 : packets[i][0]);
        (*connection)->on_timer(now);
        while ((*connection)->next_event()) {
        }
    }
    return 0;
}
