#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/link/connect_request.hpp"
#include "client/hello_exchange.hpp"
#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/set_once.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/signal.hpp"
#include "paths/gathering.hpp"
#include "paths/mux.hpp"
#include "paths/path_keys.hpp"
#include "corvane/link/path_kind.hpp"
#include "paths/path_task.hpp"
#include "signalling/service_socket.hpp"
#include "transport/link_connection.hpp"
#include "transport/quic_endpoint.hpp"

// The client link's long-lived tasks: the service loop that keeps the room socket (relay both
// ways, signals, keep-alive, rejoin), the path loop that looks for a direct path, and the stopper
// that ends both shortly after the session.
namespace corvane::link {

// The inbox of the path loop: the host's cands, and the marker that the relay is back.
inline constexpr std::size_t kCandsInboxCapacity = 32;

// What the service loop owns.
struct ClientServiceContext {
    // The socket the client joined with; the loop starts connected on it.
    ServiceSocket socket;
    // For every rejoin.
    HelloContext hello;
    std::shared_ptr<Mux> mux;
    std::shared_ptr<MuxConnection> host;
    // Filled by the mux while the host has no direct address.
    Receiver<RelayDatagram> relay_outbox;
    Sender<PathMessage> cands_inbox;
    // Frame texts from the path loop.
    Receiver<std::string> signal_outbox;
    SetOnce<std::shared_ptr<LinkConnection>> connection_cell;
    SetOnce<std::string_view> end_reason_cell;
    WatchReceiver<bool> stop;
    ClientTimes times;
    protocol::FileTimeSource wall_clock = protocol::system_file_time;
    // The socket's operations all start here: the loop's, its reader's and every rejoin's. The
    // initial socket must have been opened from this strand too.
    asio::strand<asio::any_io_executor> strand;
};

// Runs until the stop flag is raised, or the host answers a rejoin with "no_session" (then the
// QUIC connection is closed with code 1 and the session's end reason is "timed_out"). Ending it
// closes the cands inbox, which ends the path loop.
asio::awaitable<void> client_service_loop(ClientServiceContext context);

// Puts the client's msg frame of the signal on the service loop's outbox; dropped when the loop
// is gone.
void send_signal_to_host(Sender<std::string>& signal_outbox, const Signal& signal);

// What the path loop owns.
struct ClientPathContext {
    std::shared_ptr<Mux> mux;
    std::shared_ptr<MuxConnection> host;
    // 15 s when absent.
    std::optional<Clock::duration> probe_window;
    bool loopback = false;
    bool relay = false;
    WatchReceiver<CandidateList> candidates;
    Sender<std::string> signal_outbox;
    Receiver<PathMessage> cands_inbox;
    WatchSender<PathKind> path_kind;
    PathKeys keys;
    WatchReceiver<bool> stop;
    PathTimes times;
};

// Probes for a direct path to the host and moves the session to it (relay only: drains its inbox
// and does nothing else). Ends with the stop flag or the cands inbox.
asio::awaitable<void> client_path_loop(ClientPathContext context);

// The callback the session runs once at its end: `delay` later the stop flag is raised and the
// QUIC endpoint (with it the mux) is stopped.
std::move_only_function<void()> on_session_end(asio::any_io_executor executor, WatchSender<bool> stop,
                                               std::shared_ptr<QuicEndpoint> endpoint,
                                               std::shared_ptr<LinkConnection> connection, Clock::duration delay);

}  // namespace corvane::link
