/*
 * Moves datagrams between one host Mux and its clients. Each Mux's relay-out queue has a drain
 * task that gathers what is waiting and hands it to the shared state, which asks the filter about
 * each datagram, packs those that pass and delivers the batches to the other side. Held and
 * delayed datagrams come back later through a path that skips the filter. One mutex guards the
 * clients, counters, filter, tap and held list; deliveries and the tap run outside it.
 */
#include "relay_pump.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "signalling/relay_batch.hpp"

namespace corvane::test {

using link::PeerId;
using link::RelayBatch;
using link::RelayDatagram;
using link::RelayRoute;

namespace {
// What one pass of a service loop takes from the relay-out queue at most.
constexpr std::size_t kPassLimit = 256;
}  // namespace

// Kept apart from the pump and shared, so that drain tasks and delayed sends can hold it for as
// long as they run.
struct RelayPump::State : std::enable_shared_from_this<RelayPump::State> {
    struct Held {
        PumpDirection direction;
        PeerId peer;
        std::vector<std::uint8_t> bytes;
    };

    // Carries one batch as its sender's service loop sent it to the other side.
    void carry(PumpDirection direction, const PeerId& from_client, const RelayBatch& batch) {
        if (direction == PumpDirection::ToHost) {
            // The service puts the sending joiner's id in front; the host splits it off.
            std::vector<std::uint8_t> message(from_client.begin(), from_client.end());
            message.insert(message.end(), batch.begin(), batch.end());
            tap_message(direction, message);
            if (auto split = link::split_host_relay_message(message)) host->deliver_relayed(split->first, split->second);
            return;
        }
        // The tap comes before the split, so it also sees a batch that is then dropped for an
        // unreadable prefix or an unknown client.
        tap_message(direction, batch);
        // The service reads the joiner's id off the front and passes on the rest.
        auto split = link::split_host_relay_message(batch);
        if (!split) return;
        if (auto client = client_of(split->first.peer_id())) client->deliver_relayed(RelayRoute::host(), split->second);
    }

    // One pass of a service loop: the filter, then the batches of what passes, in order.
    // `from_client` names the sending client when the host is the receiver.
    void pass(PumpDirection direction, const PeerId& from_client, std::vector<RelayDatagram> datagrams,
              const asio::any_io_executor& executor) {
        std::vector<RelayDatagram> passing;
        for (RelayDatagram& datagram : datagrams) {
            // The peer is always the client's id, whichever way the datagram goes, so filters and
            // counters can tell clients apart in both directions.
            const PeerId peer = direction == PumpDirection::ToHost ? from_client : datagram.route.peer_id();
            const PumpVerdict verdict = judge(direction, peer, datagram.bytes);
            switch (verdict.kind) {
                case PumpVerdict::Kind::Pass: passing.push_back(std::move(datagram)); break;
                case PumpVerdict::Kind::Drop: break;
                // Nothing is left to do here: judge() has already stored a copy.
                case PumpVerdict::Kind::Hold: break;
                case PumpVerdict::Kind::Delay:
                    // The wait runs as a task of its own, so later datagrams can overtake this
                    // one.
                    spawn(executor, delayed(shared_from_this(), direction, peer, std::move(datagram.bytes), verdict.delay),
                          "relay pump delay");
                    break;
            }
        }
        for (const RelayBatch& batch : link::pack_relay_batches(passing)) carry(direction, from_client, batch);
    }

    // Sends one datagram in a batch of its own without asking the filter, so a released or delayed
    // one cannot be held again and its index does not advance.
    void carry_one(PumpDirection direction, const PeerId& peer, std::vector<std::uint8_t> bytes) {
        const RelayRoute route = direction == PumpDirection::ToHost ? RelayRoute::host() : RelayRoute::peer(peer);
        const std::vector<RelayDatagram> one{{std::move(bytes), route}};
        for (const RelayBatch& batch : link::pack_relay_batches(one)) carry(direction, peer, batch);
    }

    static asio::awaitable<void> delayed(std::shared_ptr<State> self, PumpDirection direction, PeerId peer,
                                         std::vector<std::uint8_t> bytes, Clock::duration delay) {
        co_await sleep_for(delay);
        self->carry_one(direction, peer, std::move(bytes));
    }

    PumpVerdict judge(PumpDirection direction, const PeerId& peer, const std::vector<std::uint8_t>& bytes) {
        std::lock_guard lock(mutex);
        // Counted from 0 for each direction and client, whatever the verdict and even with no
        // filter set. A client's first three datagrams to the host get 0, 1 and 2, and the host's
        // first one to that client gets 0 again.
        const std::uint64_t index = next_index[{direction, peer}]++;
        // The filter runs with the mutex held, so it must not call back into the pump's methods
        // that lock it. The bytes it sees are a view, good only during the call.
        const PumpVerdict verdict = filter ? filter({direction, peer, bytes, index}) : PumpVerdict::pass();
        if (verdict.kind == PumpVerdict::Kind::Hold) held.push_back({direction, peer, bytes});
        return verdict;
    }

    void tap_message(PumpDirection direction, std::span<const std::uint8_t> message) {
        PumpTap copy;
        {
            std::lock_guard lock(mutex);
            // The tap is copied out and called unlocked, so it may itself use the pump, for
            // instance to read held().
            copy = tap;
        }
        if (copy) copy(direction, message);
    }

    // Returns a shared pointer, so the client stays alive while a batch is delivered to it after
    // the lock is gone.
    std::shared_ptr<link::Mux> client_of(const PeerId& peer) {
        std::lock_guard lock(mutex);
        auto found = clients.find(peer);
        return found == clients.end() ? nullptr : found->second;
    }

    const std::shared_ptr<link::Mux> host;
    mutable std::mutex mutex;
    std::map<PeerId, std::shared_ptr<link::Mux>> clients;
    std::map<std::pair<PumpDirection, PeerId>, std::uint64_t> next_index;
    PumpFilter filter;
    PumpTap tap;
    std::vector<Held> held;

    explicit State(std::shared_ptr<link::Mux> host) : host(std::move(host)) {}
};

namespace {

// A service loop's relay duty: the first waiting datagram and up to 255 more already queued.
asio::awaitable<void> drain(std::shared_ptr<RelayPump::State> state, Receiver<RelayDatagram> relay_out,
                            PumpDirection direction, PeerId client) {
    const auto executor = co_await asio::this_coro::executor;
    // Waits for the first datagram, then takes the rest without waiting: 300 already queued make
    // one pass of 256 and one of 44. The loop ends when recv() yields nothing.
    while (auto first = co_await relay_out.recv()) {
        std::vector<RelayDatagram> datagrams{std::move(*first)};
        while (datagrams.size() < kPassLimit) {
            auto more = relay_out.try_recv();
            if (!more) break;
            datagrams.push_back(std::move(*more));
        }
        state->pass(direction, client, std::move(datagrams), executor);
    }
}

}  // namespace

RelayPump::RelayPump(asio::any_io_executor executor, std::shared_ptr<link::Mux> host,
                     Receiver<RelayDatagram> host_relay_out)
    : executor_(std::move(executor)), state_(std::make_shared<State>(std::move(host))) {
    tasks_.push_back(spawn(executor_, drain(state_, std::move(host_relay_out), PumpDirection::ToClient, {}),
                           "relay pump to clients"));
}

RelayPump::~RelayPump() {
    // Stops the drain tasks. Delayed sends are not in this list and hold the state themselves.
    for (const TaskHandle& task : tasks_) task.abort();
}

void RelayPump::add_client(const PeerId& peer, std::shared_ptr<link::Mux> client,
                           Receiver<RelayDatagram> client_relay_out) {
    {
        std::lock_guard lock(state_->mutex);
        // Registered before its drain task starts, so that an answer from the host already finds
        // the client.
        state_->clients[peer] = std::move(client);
    }
    tasks_.push_back(spawn(executor_, drain(state_, std::move(client_relay_out), PumpDirection::ToHost, peer),
                           "relay pump to host"));
}

void RelayPump::set_filter(PumpFilter filter) {
    std::lock_guard lock(state_->mutex);
    state_->filter = std::move(filter);
}

void RelayPump::set_tap(PumpTap tap) {
    std::lock_guard lock(state_->mutex);
    state_->tap = std::move(tap);
}

void RelayPump::release_held() {
    std::vector<State::Held> held;
    {
        std::lock_guard lock(state_->mutex);
        // The list is taken out under the lock and sent after it, because carry_one() locks the
        // same mutex for the tap and the client lookup.
        held.swap(state_->held);
    }
    // Datagrams held as 1, 2, 3 go out as 3, 2, 1, each in its own batch.
    for (auto it = held.rbegin(); it != held.rend(); ++it) state_->carry_one(it->direction, it->peer, std::move(it->bytes));
}

std::size_t RelayPump::held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
}

}  // namespace corvane::test
