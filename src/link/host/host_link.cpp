/*
 * Starts a host link and carries out what HostCore decides. start_host() checks the config, sets
 * up the socket, Mux and queues, and builds the shared HostLinkState that HostLink forwards its
 * calls to. Operations that produce effects run through locked(), which hands the collected
 * HostEffects to apply() while the host lock is still held. A device's entry in devices_ begins
 * with an Add from the core, gains its connection in start_session() and ends in release_device().
 * Shutdown has two steps: the core and the endpoint close at once, then finish_host_stop() raises
 * the stop flag and drops the Mux after a pause.
 */
#include "host/host_link_state.hpp"

#include "common/end_reason.hpp"
#include "common/service_url.hpp"
#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "corvane/link/device_name.hpp"
#include "corvane/link/service_frame.hpp"
#include "corvane/protocol/wall_clock.hpp"
#include "transport/quic_endpoint.hpp"
#include "host/host_log.hpp"

namespace corvane::link {
namespace {

using namespace std::chrono_literals;


// Fills in the two waits a config may leave unset: without a value the pairing window is 600 s
// (ten minutes) and the approval wait 60 s. The joiner and admission waits are copied as they are.
HostCoreSettings core_settings(const HostConfig& config, std::string host_name, std::string service_url) {
    HostCoreSettings settings;
    settings.host_name = std::move(host_name);
    settings.service_url = std::move(service_url);
    settings.auto_approve_pairing = config.auto_approve_pairing;
    settings.pairing_window = config.pairing_window.value_or(600s);
    settings.approval_wait = config.approval_wait.value_or(60s);
    settings.joiner_wait = config.waits.joiner;
    settings.admission_wait = config.waits.admission;
    return settings;
}

}  // namespace

// Only the sending halves of the two watches are kept; readers get theirs later from watch_stop()
// and watch_asleep(). The frame queue is split here: apply() writes to one end, and the other
// waits in frame_receiver_ until it is taken.
HostLinkState::HostLinkState(Fixed fixed, HostCore core, std::shared_ptr<Mux> mux, Sender<HostEvent> events,
                             std::pair<Sender<std::string>, Receiver<std::string>> frames,
                             Receiver<RelayDatagram> relay)
    : fixed_(std::move(fixed)),
      events_(std::move(events)),
      frames_(std::move(frames.first)),
      stop_(watch(false).first),
      asleep_(watch(false).first),
      core_(std::move(core)),
      mux_(std::move(mux)),
      frame_receiver_(std::move(frames.second)),
      relay_receiver_(std::move(relay)) {}

// Two clocks for two uses: wall time in milliseconds, which room frames are checked against, and
// steady time, which a change of the computer's clock does not move. The division drops the rest:
// 1,234,567 microseconds become 1,234 ms.
HostNow HostLinkState::current_time() {
    return {protocol::unix_time_micros() / 1000, std::chrono::steady_clock::now()};
}

void HostLinkState::on_service_frame(std::string_view text) {
    // The time read here serves only to check the frame. locked() reads it again, so a wait for
    // the lock does not leave the core with an old time.
    const auto input = read_room_frame(text, identity().device_id(), current_time().unix_ms);
    locked([&](HostCore& core, const HostNow& now, HostEffects& out) { core.on_room_input(input, now, out); });
}

void HostLinkState::publish_link_status() {
    locked([](HostCore& core, const HostNow& now, HostEffects& out) { core.publish_status(now, out); });
}

// Every send here returns at once: the frame and event queues are unbounded, the path inboxes
// drop what does not fit, and a queue whose receiver is gone drops what it is given. Closes only queue the close on
// the endpoint's strand.
void HostLinkState::apply(HostEffects& effects) {
    // Closes go first: a Remove among the Mux changes below erases the device together with the
    // connection that the close has to reach.
    for (const auto& close : effects.closes) {
        const auto device = devices_.find(close.placeholder);
        if (device != devices_.end() && device->second.connection) {
            device->second.connection->close(close.code, close.reason);
        }
    }
    // Has to come before the path messages: an Add creates the inbox that a message in the same
    // effects may be meant for. Messages for a placeholder without a device are dropped.
    for (const auto& change : effects.mux) apply_mux_change(change);
    for (const auto& frame : effects.frames) frames_.try_send(host_frame_text(frame));
    for (auto& event : effects.events) events_.try_send(std::move(event));
    for (auto& delivery : effects.path) {
        const auto device = devices_.find(delivery.placeholder);
        if (device != devices_.end()) device->second.path_sender.try_send(std::move(delivery.message));
    }
    for (auto& start : effects.timers) start_timer(std::move(start));
}

// Remove ends here. Add creates the device and then goes on to the route step below, which the
// remaining kinds reach directly, so a new device gets its relay route in the same change.
void HostLinkState::apply_mux_change(const MuxChange& change) {
    if (change.kind == MuxChange::Kind::Remove) {
        release_device(change.placeholder);
        return;
    }
    if (change.kind == MuxChange::Kind::Add) {
        auto [path_tx, path_rx] = channel<PathMessage>(kPathInboxCapacity);
        auto connection = std::make_shared<MuxConnection>(placeholder_address(change.placeholder));
        // The inbox's receiving end stays here until take_path_receiver() hands it out. The
        // connection is empty until start_session() sets it, which is why apply() tests it before
        // closing.
        devices_.insert_or_assign(change.placeholder, Device{connection, std::move(path_tx), std::move(path_rx), {}});
        if (mux_) mux_->add_connection(connection);
    }
    const auto device = devices_.find(change.placeholder);
    if (!mux_ || device == devices_.end()) return;
    // No relay peer gives an empty route, which is still passed on, so that it replaces the route
    // set before.
    const auto route = change.relay_peer ? std::optional(RelayRoute::peer(*change.relay_peer)) : std::nullopt;
    mux_->set_relay_route(device->second.mux_connection, route);
}

// Host lock held.
void HostLinkState::release_device(std::uint64_t placeholder) {
    // An unknown placeholder is ignored, so a delayed release may come after the core has already
    // removed the device.
    const auto device = devices_.find(placeholder);
    if (device == devices_.end()) return;
    if (mux_) mux_->remove_connection(device->second.mux_connection);
    devices_.erase(device);
}

// Runs as a task of its own because apply() calls this with the host lock held, and the timer
// takes that same lock when it fires. weak_from_this() needs the state to be owned by a
// shared_ptr.
void HostLinkState::start_timer(TimerStart start) {
    spawn(fixed_.executor, run_timer(weak_from_this(), std::move(start)), "host link timer");
}

// A timer holds the state only weakly: a link that is gone has nothing left to time.
asio::awaitable<void> HostLinkState::run_timer(std::weak_ptr<HostLinkState> state, TimerStart start) {
    // The weak pointer is locked only after the sleep, so a long timer does not prolong the
    // state's life. Nothing here cancels a timer: on_timer() runs for each one whose state still
    // exists when the delay is over.
    co_await sleep_for(start.delay);
    if (const auto self = state.lock()) {
        self->locked([&](HostCore& core, const HostNow& now, HostEffects& out) { core.on_timer(start.timer, now, out); });
    }
}

std::optional<Receiver<std::string>> HostLinkState::take_frame_receiver() {
    // The queue ends have a mutex of their own, so taking one does not wait for a core operation.
    // The exchange leaves none behind, which keeps each queue to a single reader.
    std::lock_guard lock(queues_mutex_);
    return std::exchange(frame_receiver_, std::nullopt);
}

std::optional<Receiver<RelayDatagram>> HostLinkState::take_relay_receiver() {
    std::lock_guard lock(queues_mutex_);
    return std::exchange(relay_receiver_, std::nullopt);
}

std::shared_ptr<Mux> HostLinkState::mux() const {
    // The copy keeps the Mux alive for its holder even after finish_host_stop() has dropped the
    // state's own reference.
    std::lock_guard lock(mutex_);
    return mux_;
}

void HostLinkState::set_host_asleep(bool asleep) {
    {
        // Comparing and sending under one lock makes them a single step. A repeated value returns
        // early, so watchers are not woken and nothing is logged twice.
        std::lock_guard lock(mutex_);
        if (asleep_.get() == asleep) return;
        asleep_.send(asleep);
    }
    log::info(kHostLog, "{}", asleep ? "the computer is going to sleep" : "the computer woke");
}

void HostLinkState::shutdown_host() {
    std::shared_ptr<QuicEndpoint> endpoint;
    // When core.shutdown() answers false, the endpoint is not closed and no stop task is started.
    // Otherwise the endpoint is copied under the lock, and what the shutdown queued is already in
    // the queues when locked() returns.
    const bool stopping = locked([&](HostCore& core, const HostNow&, HostEffects& out) {
        if (!core.shutdown(out)) return false;
        endpoint = endpoint_;
        return true;
    });
    if (!stopping) return;
    if (endpoint) endpoint->close(kCloseHostShutdown, "host shut down");
    // Holds the state strongly, unlike the timers: the stop has to finish even when the last
    // HostLink is gone.
    spawn(fixed_.executor, finish_host_stop(shared_from_this()), "host stop");
}

void HostLinkState::set_endpoint(std::shared_ptr<QuicEndpoint> endpoint) {
    {
        // Storing the endpoint and asking whether the core has stopped happen under one lock. A
        // shutdown running at the same time therefore either finds the endpoint in endpoint_ or is
        // noticed here, and the endpoint is closed in both cases.
        std::lock_guard lock(mutex_);
        endpoint_ = endpoint;
        if (!core_.stopped()) return;
    }
    endpoint->close(kCloseHostShutdown, "host shut down");
}

void HostLinkState::send_signal(const PeerId& peer, const Signal& signal) {
    // Goes to the frame queue without taking the host lock, so its place among frames that apply()
    // queues from another thread is not fixed.
    auto frames = frames_;
    host_msg_frame(frames, peer, signal);
}

void HostLinkState::send_signal_to_device(std::uint64_t placeholder, const Signal& signal) {
    // The peer is copied out because the entry belongs to the core and may be read only under the
    // lock. The frame is then queued with the lock released.
    std::optional<PeerId> peer;
    {
        std::lock_guard lock(mutex_);
        if (const auto* entry = core_.admission(placeholder)) peer = entry->relay_peer;
    }
    if (peer) send_signal(*peer, signal);
}

std::optional<AdmissionEntry> HostLinkState::claim_admission_at(const SocketAddress& remote) {
    std::lock_guard lock(mutex_);
    // Placeholder addresses are computed from the number, so the search compares each admission's
    // address with the remote one. The first match settles the answer, even when the claim itself
    // gives none.
    for (const auto& entry : core_.admissions()) {
        if (placeholder_address(entry.placeholder) == remote) return core_.claim_admission(entry.placeholder);
    }
    return std::nullopt;
}

SessionStart HostLinkState::start_session(std::uint64_t placeholder, std::shared_ptr<SessionConnection> connection) {
    return locked([&](HostCore& core, const HostNow&, HostEffects& out) {
        // The connection is stored before the core decides: a refusal puts a close into `out`, and
        // apply() finds the connection to close through this entry.
        const auto device = devices_.find(placeholder);
        if (device != devices_.end()) device->second.connection = std::move(connection);
        return core.start_session(placeholder, out);
    });
}

std::shared_ptr<MuxConnection> HostLinkState::mux_connection(std::uint64_t placeholder) const {
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(placeholder);
    return device == devices_.end() ? nullptr : device->second.mux_connection;
}

std::optional<Receiver<PathMessage>> HostLinkState::take_path_receiver(std::uint64_t placeholder) {
    // Path messages that arrive before the session takes its end wait in the inbox, up to
    // kPathInboxCapacity.
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(placeholder);
    if (device == devices_.end()) return std::nullopt;
    return std::exchange(device->second.path_receiver, std::nullopt);
}

void HostLinkState::release_device_after(std::uint64_t placeholder, Clock::duration wait) {
    // The lambda captures nothing and takes all it needs as parameters, which the coroutine keeps
    // in its own frame. Captures would be gone with the lambda object while the coroutine still
    // sleeps.
    const auto release = [](std::weak_ptr<HostLinkState> weak, std::uint64_t placeholder,
                            Clock::duration wait) -> asio::awaitable<void> {
        co_await sleep_for(wait);
        if (const auto state = weak.lock()) {
            std::lock_guard lock(state->mutex_);
            state->release_device(placeholder);
        }
    };
    spawn(fixed_.executor, release(weak_from_this(), placeholder, wait), "session mux release");
}

// The pause lets the service loop still send what the shutdown queued before its socket closes.
asio::awaitable<void> HostLinkState::finish_host_stop(std::shared_ptr<HostLinkState> state) {
    co_await sleep_for(state->fixed_.waits.stop);
    // Raised before the references are dropped, so that tasks ending on the flag can let go of
    // their own copies of the Mux.
    state->stop_.send(true);
    {
        // Without this reference the Mux goes once its other users let go, and its receive task
        // ends with it.
        std::lock_guard lock(state->mutex_);
        state->mux_.reset();
        state->endpoint_.reset();
    }
    log::info(kHostLog, "host stopped");
}

// By the time this returns, the frames and events of the opened pairing are already queued, since
// locked() applies them before it hands back the result.
std::string HostLink::open_pairing() const {
    return state_->locked([](HostCore& core, const HostNow& now, HostEffects& out) { return core.open_pairing(now, out); });
}

void HostLink::close_pairing() const {
    state_->locked([](HostCore& core, const HostNow& now, HostEffects& out) { core.close_pairing(now, out); });
}

void HostLink::approve_pairing(std::string_view device_id) const {
    state_->locked([&](HostCore& core, const HostNow&, HostEffects& out) { core.approve_pairing(device_id, out); });
}

void HostLink::deny_pairing(std::string_view device_id) const {
    state_->locked([&](HostCore& core, const HostNow& now, HostEffects& out) { core.deny_pairing(device_id, now, out); });
}

// Reads under the lock but adds no effects, so asking for the status sends nothing.
LinkStatus HostLink::link_status() const {
    return state_->locked([](HostCore& core, const HostNow& now, HostEffects&) { return core.link_status(now); });
}

void HostLink::set_paired_devices(const std::vector<std::pair<std::string, std::string>>& devices) const {
    // The list is converted before the lock is taken, which keeps that work from holding up other
    // core operations.
    auto paired = load_paired_devices(devices);
    state_->locked([&](HostCore& core, const HostNow&, HostEffects& out) { core.set_paired_devices(std::move(paired), out); });
}

void HostLink::set_host_asleep(bool asleep) const { state_->set_host_asleep(asleep); }

void HostLink::shutdown_host() const { state_->shutdown_host(); }

std::expected<StartedHost, ConnectError> start_host(const asio::any_io_executor& executor, HostConfig config) {
    // The identity and the URL are checked before a socket is opened, so a bad config fails
    // without having started anything.
    auto identity = identity_from_secret(config.identity_secret.view());
    if (!identity) return std::unexpected(identity.error());
    auto service_url = check_service_url(config.service_url);
    if (!service_url) return std::unexpected(service_url.error());

    // With force_relay no UDP socket is bound and the Mux starts without one; its datagrams then
    // leave through relay_tx alone.
    std::optional<UdpSocket> socket;
    if (!config.force_relay) {
        auto bound = bind_mux_socket(executor);
        if (!bound) return std::unexpected(io_connect_error(bound.error().chain_text()));
        socket.emplace(std::move(*bound));
    }
    auto [relay_tx, relay_rx] = channel<RelayDatagram>(kRelayQueueCapacity);
    auto mux = start_mux(std::move(socket), std::move(relay_tx));
    if (!mux) return std::unexpected(io_connect_error(mux.error().chain_text()));

    auto [event_tx, event_rx] = unbounded_channel<HostEvent>();
    auto host_name = clip_name(config.device_name);
    // The identity is copied because the log line below still needs it. The core gets the service
    // URL as the config's text, while the checked and parsed form goes into `fixed`.
    HostCore core(*identity, core_settings(config, std::move(host_name), config.service_url),
                  load_paired_devices(config.paired_devices));
    HostLinkState::Fixed fixed{executor,
                               std::move(*service_url),
                               config.waits,
                               config.video_queue_limits,
                               config.probe_window,
                               config.loopback_only,
                               config.allow_loopback,
                               config.force_relay,
                               config.stun_servers};
    auto state = std::make_shared<HostLinkState>(std::move(fixed), std::move(core), std::move(*mux),
                                                 std::move(event_tx), unbounded_channel<std::string>(),
                                                 std::move(relay_rx));

    log::info(kHostLog, "host {} starting", short_id(identity->device_id()));
    // Comes only after make_shared, because timers started by an effect need weak_from_this(). An
    // event queued here waits in the unbounded queue until the caller reads event_rx.
    state->publish_link_status();
    return StartedHost{HostLink(std::move(state)), std::move(event_rx)};
}

}  // namespace corvane::link
