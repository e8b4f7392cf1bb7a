/*
 * Keeps a published list of candidate addresses current. One spawned task looks up the local
 * addresses in each pass, but runs a full round with its STUN queries only when the port or the
 * local addresses changed or the last round is old enough. Rounds follow one another inside that
 * task and a list is sent only when complete, so readers never see a partial one.
 */
#include "paths/gathering.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "identity/cands_round.hpp"
#include "paths/local_addresses.hpp"

namespace corvane::link {
namespace {

constexpr std::string_view kGatherLog = "vererav::gather";

using namespace asio::experimental::awaitable_operators;

// The runtime is only referenced and must outlive the task; the mux and the route tables are
// shared.
struct Gathering {
    Runtime& runtime;
    std::shared_ptr<Mux> mux;
    bool include_loopback;
    GatherOptions options;
    std::shared_ptr<platform::LocalRoutes> routes;
};

// A full list drops the address silently, so the order of the calls decides who gets a place:
// local addresses come before STUN results.
void add_new(CandidateList& list, const SocketAddress& address) {
    if (list.size() < kMaxCandidates && std::ranges::find(list, address) == list.end()) list.push_back(address);
}

asio::awaitable<LocalAddressPair> look_up_local_addresses(Gathering& g) {
    // The job holds the tables itself: a lookup still running on the blocking pool outlives
    // this task when the runtime ends first.
    auto lookup = [routes = g.routes] { return local_addresses(*routes); };
    // A failed lookup counts as a machine without local addresses, so the round can still offer
    // loopback and the IPv4 STUN result.
    try {
        co_return co_await g.runtime.spawn_blocking(std::move(lookup));
    } catch (const std::exception&) {
        co_return LocalAddressPair{};
    }
}

// The first of the servers that answers over IPv4; over IPv6 only server B is asked.
asio::awaitable<std::optional<SocketAddress>> stun_v4(Gathering& g) {
    // The braces copy both names into the coroutine's frame, where they live across the awaits.
    for (const auto& server : {g.options.servers.server_a, g.options.servers.server_b}) {
        const auto address = co_await resolve_stun_server(server, IpFamily::V4, g.options.stun);
        if (!address) continue;
        auto mapped = co_await stun_query(g.mux, *address, g.options.stun);
        if (mapped) co_return mapped;
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<SocketAddress>> stun_v6(Gathering& g) {
    const auto address = co_await resolve_stun_server(g.options.servers.server_b, IpFamily::V6, g.options.stun);
    if (!address) co_return std::nullopt;
    co_return co_await stun_query(g.mux, *address, g.options.stun);
}

// Both references point into the awaiting task's frame, so this has to be awaited there and not
// spawned on its own.
asio::awaitable<CandidateList> gather_round(Gathering& g, std::uint16_t port, const LocalAddressPair& pair) {
    CandidateList list;
    if (g.include_loopback) list.push_back(SocketAddress::v4({127, 0, 0, 1}, port));
    if (pair.v4) add_new(list, SocketAddress::v4(pair.v4->to_bytes(), port));
    if (pair.v6) add_new(list, SocketAddress::v6(pair.v6->to_bytes(), port));
    const auto public_v4 = co_await stun_v4(g);
    const auto public_v6 = pair.v6 ? co_await stun_v6(g) : std::nullopt;
    if (public_v4) add_new(list, *public_v4);
    if (public_v6) add_new(list, *public_v6);
    co_return list;
}

asio::awaitable<void> gathering_task(Gathering g, WatchReceiver<bool> stop, WatchSender<CandidateList> cell) {
    std::optional<Clock::time_point> last_round;
    std::optional<std::uint16_t> last_port;
    std::optional<LocalAddressPair> last_pair;
    for (;;) {
        const auto port = g.mux->local_port();
        if (!port) co_return;
        // A new port makes every listed local address stale; clearing last_round forces a round
        // even when the address pair is the same.
        if (port != last_port) {
            last_port = port;
            last_round.reset();
        }
        const LocalAddressPair pair = co_await look_up_local_addresses(g);
        const Clock::time_point now = Clock::now();
        // With the default times an unchanged machine is looked at every 5 s or so, and its list
        // is rebuilt in the first pass that starts 120 s or more after the last round began.
        if (pair != last_pair || !last_round || now - *last_round >= g.options.times.refresh) {
            last_pair = pair;
            last_round = now;
            CandidateList list = co_await gather_round(g, *port, pair);
            log::debug(kGatherLog, "candidates: [{}]", fmt::join(list, ", "));
            cell.send(std::move(list));
        }
        // Whichever ends first cancels the other; index 1 is the stop cell. Stop is looked at only
        // here, so one that comes during a round takes effect after its list is sent.
        const auto woken = co_await (sleep_for(g.options.times.pass) || stop.changed());
        // A stop that came as the pass ended is marked seen all the same: look at the value.
        if (woken.index() == 1 || stop.get()) co_return;
    }
}

}  // namespace

WatchReceiver<CandidateList> start_gathering(Runtime& runtime, std::shared_ptr<Mux> mux, bool include_loopback,
                                             WatchReceiver<bool> stop, GatherOptions options) {
    auto [cell, candidates] = watch(CandidateList{});
    // Returning here destroys the writer, which closes the cell. The move is spelled out because a
    // structured binding is not moved from implicitly on return.
    if (!mux->local_port()) return std::move(candidates);
    // Copied out before options is moved into the Gathering below.
    std::shared_ptr<platform::LocalRoutes> routes = options.routes;
    // A shared_ptr with no owner behind it: it points at the system's tables, and nothing is
    // deleted when the last copy goes.
    if (!routes) routes = std::shared_ptr<platform::LocalRoutes>(std::shared_ptr<void>(), &platform::system_local_routes());
    Gathering g{runtime, std::move(mux), include_loopback, std::move(options), std::move(routes)};
    runtime.spawn(gathering_task(std::move(g), std::move(stop), std::move(cell)), "gathering");
    return std::move(candidates);
}

}  // namespace corvane::link
