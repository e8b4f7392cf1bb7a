#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "corvane/base/asio.hpp"
#include "corvane/base/channel.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/base/watch.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/host_config.hpp"
#include "corvane/link/host_link.hpp"
#include "host/host_core.hpp"
#include "corvane/link/host_event.hpp"
#include "corvane/link/link_status.hpp"
#include "paths/mux.hpp"
#include "paths/path_message.hpp"
#include "signalling/relay_route.hpp"

// The state behind a HostLink: the host core behind the host's one lock, with the queues, flags,
// timers, Mux entries and connections that carry out what the core decides. The service loop
// takes the frame and relay queues and feeds room frames back in; the accept path admits sessions
// through the same state.
namespace corvane::link {

class QuicEndpoint;

// The one thing the host link does to a device's QUIC connection on its own: close it when the
// core says so (the device is no longer paired, replaced, or the host stops). The accept path
// puts the real connection behind it.
class SessionConnection {
public:
    virtual ~SessionConnection() = default;
    // Closes with an application code (end_reason.hpp) and reason; closing a closed connection
    // changes nothing. Called with the host lock held: whatever the close sets off must reach the
    // host link later, from another task, never from inside this call.
    virtual void close(std::uint64_t code, std::string_view reason) = 0;
};

class HostLinkState : public std::enable_shared_from_this<HostLinkState> {
public:
    struct Fixed {
        asio::any_io_executor executor;
        boost::urls::url service_url;
        HostWaits waits;
        std::optional<std::pair<std::size_t, std::size_t>> video_queue_limits;
        std::optional<std::chrono::nanoseconds> probe_window;
        bool loopback_only = false;
        bool allow_loopback = false;
        bool force_relay = false;
        StunServers stun_servers;
    };

    // `frames` and `relay` are the two ends the service loop drains: the texts this state queues
    // and the datagrams the Mux sends over the relay.
    HostLinkState(Fixed fixed, HostCore core, std::shared_ptr<Mux> mux, Sender<HostEvent> events,
                  std::pair<Sender<std::string>, Receiver<std::string>> frames, Receiver<RelayDatagram> relay);

    const Fixed& fixed() const { return fixed_; }
    const Identity& identity() const { return core_.identity(); }
    // This host's name as welcomes and pairing links carry it.
    const std::string& host_name() const { return core_.settings().host_name; }

    // Runs `operation` on the core under the host lock with the current time, and carries out
    // its effects before the lock is released, so that frames and events leave in the order of
    // the state changes that made them.
    template <class F>
    auto locked(F&& operation) {
        std::lock_guard lock(mutex_);
        const auto now = current_time();
        HostEffects effects;
        if constexpr (std::is_void_v<decltype(operation(core_, now, effects))>) {
            operation(core_, now, effects);
            apply(effects);
        } else {
            auto result = operation(core_, now, effects);
            apply(effects);
            return result;
        }
    }

    // One text frame of the room socket, from the service loop. A hello's signature and clock
    // are checked before the lock is taken.
    void on_service_frame(std::string_view text);
    // Sends Status when the status changed since the last one sent.
    void publish_link_status();

    // The service loop's ends of the outbound frame queue and the relay queue; none after the
    // first call.
    std::optional<Receiver<std::string>> take_frame_receiver();
    std::optional<Receiver<RelayDatagram>> take_relay_receiver();

    // The Mux; none once the link has stopped. Not to be called inside locked().
    std::shared_ptr<Mux> mux() const;

    // Raised 250 ms (HostWaits::stop) after shutdown; the link's long-lived tasks end on it.
    WatchReceiver<bool> watch_stop() const { return stop_.subscribe(); }
    // True while the computer sleeps; the service loop closes its socket meanwhile.
    WatchReceiver<bool> watch_asleep() const { return asleep_.subscribe(); }

    void set_host_asleep(bool asleep);
    void shutdown_host();

    // The QUIC endpoint that accepts the admitted devices' connections; shutdown closes it with
    // code 4 (at once when the link has already stopped).
    void set_endpoint(std::shared_ptr<QuicEndpoint> endpoint);
    // Queues a Signal for a joiner as the host's msg frame; dropped once the service loop is gone.
    void send_signal(const PeerId& peer, const Signal& signal);
    // Queues a Signal for the admitted device through the peer that reaches it now; dropped when
    // it has none or its admission is gone.
    void send_signal_to_device(std::uint64_t placeholder, const Signal& signal);

    // The admitted device at that placeholder address, claimed for one connection attempt (see
    // HostCore::claim_admission); none when there is none or another attempt holds it.
    std::optional<AdmissionEntry> claim_admission_at(const SocketAddress& remote);
    // Gives the core's last checks the device's connection (closed through it when they refuse,
    // and whenever the core later closes the session).
    SessionStart start_session(std::uint64_t placeholder, std::shared_ptr<SessionConnection> connection);
    // The device's Mux entry; none once its admission was dropped or released.
    std::shared_ptr<MuxConnection> mux_connection(std::uint64_t placeholder) const;
    // The receiving end of the device's path inbox, for its session's path task; none after the
    // first call.
    std::optional<Receiver<PathMessage>> take_path_receiver(std::uint64_t placeholder);
    // Takes the device out of the Mux and forgets its connection, after `wait`: the last packets
    // of a close still find it meanwhile.
    void release_device_after(std::uint64_t placeholder, Clock::duration wait);

private:
    // What the link keeps for one admitted device beside the core's entry.
    struct Device {
        std::shared_ptr<MuxConnection> mux_connection;
        Sender<PathMessage> path_sender;
        std::optional<Receiver<PathMessage>> path_receiver;
        std::shared_ptr<SessionConnection> connection;
    };

    static HostNow current_time();
    void apply(HostEffects& effects);
    void apply_mux_change(const MuxChange& change);
    void release_device(std::uint64_t placeholder);
    void start_timer(TimerStart start);
    static asio::awaitable<void> run_timer(std::weak_ptr<HostLinkState> state, TimerStart start);
    static asio::awaitable<void> finish_host_stop(std::shared_ptr<HostLinkState> state);

    const Fixed fixed_;
    Sender<HostEvent> events_;
    Sender<std::string> frames_;
    WatchSender<bool> stop_;
    WatchSender<bool> asleep_;

    // The host lock: the core's state, the devices' parts, and the Mux reference that stopping
    // releases.
    mutable std::mutex mutex_;
    HostCore core_;
    std::map<std::uint64_t, Device> devices_;
    std::shared_ptr<Mux> mux_;
    std::shared_ptr<QuicEndpoint> endpoint_;

    std::mutex queues_mutex_;
    std::optional<Receiver<std::string>> frame_receiver_;
    std::optional<Receiver<RelayDatagram>> relay_receiver_;
};

}  // namespace corvane::link
