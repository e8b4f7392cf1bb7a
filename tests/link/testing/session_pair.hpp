#pragma once

// A host and a client link session over two Muxes with sockets, opened by the endpoints' own open
// sequence (dial, accept pinned to the device, control stream, path keys, session). The muxes start
// joined by the in-process relay pump, or by each other's loopback address. A switch blackholes
// every direct send of both muxes, QUIC and probes alike.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/base/runtime.hpp"
#include "identity/certificate.hpp"
#include "paths/path_keys.hpp"
#include "support/relay_pump.hpp"
#include "transport/session_open.hpp"
#include "transport/quic_endpoint.hpp"

namespace corvane::link::testing {

struct SessionEnd {
    std::shared_ptr<Mux> mux;
    std::optional<Receiver<RelayDatagram>> relay_out;
    // This end's entry for the other end, [100::1]:1 at both ends.
    std::shared_ptr<MuxConnection> peer;
    std::shared_ptr<QuicEndpoint> endpoint;
    std::shared_ptr<LinkConnection> connection;
    std::optional<PathKeys> keys;
    std::shared_ptr<LinkSession> session;
    std::optional<Receiver<LinkEvent>> events;  // none when left to the session's holder
    // The writing side of the session's path cell, for a path task to take.
    std::optional<WatchSender<PathKind>> path_cell;

    std::uint16_t port() const { return *mux->local_port(); }
};

struct SessionPairOptions {
    // Joined by the relay pump; else each mux sends straight to the other's loopback address.
    bool relay = true;
    // Makes the UDP socket of each end (the host's first); bind_mux_socket when unset.
    std::function<UdpSocket(bool host)> make_socket{};
    VideoStreamHook video_hook{};
    // Leaves the host's or the client's events in its session, for a session user that takes
    // them itself.
    bool leave_host_events = false;
    bool leave_client_events = false;
};

class SessionPair {
public:
    SessionPair(Runtime& runtime, SessionPairOptions options = {});
    ~SessionPair();

    // Opens both sessions; false when either end failed within 20 s.
    bool open();

    void blackhole_direct(bool on) { *blackhole_ = on; }

    SessionEnd host;
    SessionEnd client;
    std::optional<::corvane::test::RelayPump> pump;

private:
    SessionEnd make_end(bool is_host);
    void start(SessionEnd& end, BidiStream control, bool is_host);
    asio::awaitable<bool> open_client();
    asio::awaitable<bool> open_host();
    asio::awaitable<void> host_side();

    Runtime& runtime_;
    SessionPairOptions options_;
    // Shared with the muxes' writers, which a session handed on from the pair keeps sending
    // through (its closing packets too) after the pair is gone.
    std::shared_ptr<std::atomic<bool>> blackhole_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> host_opened_{false};
    Identity client_identity_;
    Identity host_identity_;
    DeviceCertificate client_certificate_;
    DeviceCertificate host_certificate_;
};

}  // namespace corvane::link::testing
