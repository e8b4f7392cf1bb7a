/*
 * Brings a host link to life: one QUIC endpoint on the link's mux, candidate gathering, and two
 * spawned tasks, the service loop and the accept loop, which share the host state. Each error
 * return comes before the endpoint is started, so a failed call leaves no task running.
 */
#include "host/host_tasks.hpp"

#include "transport/quic_config.hpp"
#include "transport/quic_endpoint.hpp"

namespace corvane::link {

std::expected<void, ConnectError> start_host_tasks(Runtime& runtime, const HostLink& link) {
    HostTaskOptions options;
    options.gathering.servers = link.state()->fixed().stun_servers;
    return start_host_tasks(runtime, link, std::move(options));
}

std::expected<void, ConnectError> start_host_tasks(Runtime& runtime, const HostLink& link, HostTaskOptions options) {
    const auto& state = link.state();
    const auto mux = state->mux();
    if (!mux) return std::unexpected(ConnectError::invalid("the host link has stopped"));
    // The standing configuration completes no handshake: every device is accepted with one of
    // its own.
    auto standing = host_quic_config(state->identity(), std::nullopt);
    if (!standing) return std::unexpected(standing.error());
    // Both receivers move into the service loop, so a link can be started once; a second call ends
    // here instead of building a second endpoint on the same mux.
    auto frames = state->take_frame_receiver();
    auto relay = state->take_relay_receiver();
    if (!frames || !relay) return std::unexpected(ConnectError::invalid("the host link's tasks already run"));

    auto endpoint = QuicEndpoint::start(runtime.executor(), mux, true, std::move(*standing));
    // Set before either loop is spawned, so both find the endpoint in the state from their first
    // step.
    state->set_endpoint(endpoint);
    const auto& fixed = state->fixed();
    // A loopback-only link gathers loopback addresses even when allow_loopback is off.
    auto candidates = start_gathering(runtime, mux, fixed.allow_loopback || fixed.loopback_only, state->watch_stop(),
                                      std::move(options.gathering));

    runtime.spawn(host_service_loop(state, std::move(*frames), std::move(*relay), std::move(options.service)),
                  "host service loop");
    runtime.spawn(accept_loop(state, std::move(endpoint), std::move(candidates), std::move(options.accept)),
                  "accept loop");
    return {};
}

}  // namespace corvane::link
