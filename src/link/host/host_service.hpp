#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/timer.hpp"
#include "signalling/relay_route.hpp"
#include "signalling/service_socket.hpp"

// The host's room socket on the signalling service, kept open for the whole life of the host
// link: it carries the room's frames to the host state, the host's frames and relayed datagrams
// out, and the joiners' relayed datagrams in.
namespace corvane::link {

class HostLinkState;

struct ServiceTimes {
    // The bound of one connection attempt.
    Clock::duration connect_bound = kServiceConnectBound;
    // The wait after the service refused the host's authorization; no back-off, no spread.
    Clock::duration forbidden_retry = std::chrono::seconds(60);
    // Between the host's "ping" texts, the first one this long after the socket opened.
    Clock::duration ping = std::chrono::seconds(20);
    // A socket from which nothing came for longer than this, seen at a ping tick, is lost.
    Clock::duration silence = std::chrono::seconds(50);
    // How long the close frame of a socket closed for sleep may take, and how long the reader
    // has to bring the service's close code after a write failed.
    Clock::duration close_send = std::chrono::seconds(1);
};

// Relayed datagrams taken from the relay queue for one turn of writing.
inline constexpr std::size_t kRelayTurn = 256;

struct ServiceOptions {
    ServiceTimes times;
    // The wall clock, in whole Unix seconds, that the authorization of each attempt is signed
    // with; the system's when empty.
    std::function<std::uint64_t()> unix_seconds;
};

// Connects to the host's room with a freshly signed authorization per attempt, pumps frames and
// relayed datagrams, pings, notices a silent or lost socket and connects again after a back-off,
// closes the socket while the computer sleeps, and ends when the host stops or another host with
// this identity takes the room. `frames` and `relay` are the state's outbound queues
// (HostLinkState::take_frame_receiver, take_relay_receiver). Run it as a task of its own.
asio::awaitable<void> host_service_loop(std::shared_ptr<HostLinkState> state, Receiver<std::string> frames,
                                        Receiver<RelayDatagram> relay, ServiceOptions options = {});

}  // namespace corvane::link
