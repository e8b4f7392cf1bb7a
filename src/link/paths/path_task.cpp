#include "paths/path_task.hpp"

#include "corvane/base/task.hpp"

namespace corvane::link {
namespace {

// One queue of everything the path task waits for, each source fed by a task of its own. Racing
// the sources against each other instead (`||`) would lose an item or a change that a losing
// wait had already taken when the winner completed.
struct Ended {};
struct InboxClosed {};
struct PathTick {};
struct CandidatesChanged {};
using PathEvent = std::variant<Ended, InboxClosed, PathTick, CandidatesChanged, PathMessage, ProbeArrival>;

constexpr std::size_t kPathEventQueueCapacity = 64;

// The feeding tasks bind every co_await result to a name before testing it, and build every event
// before sending it: GCC 12 gets a co_await inside an if's condition, and temporaries inside a
// co_await expression, wrong.

// The session is over once the end cell turns true or loses its writer.
asio::awaitable<void> forward_end(WatchReceiver<bool> end, Sender<PathEvent> events) {
    while (!end.get()) {
        const bool changed = co_await end.changed();
        if (!changed) break;
    }
    PathEvent ended = Ended{};
    co_await events.send(std::move(ended));
}

asio::awaitable<void> forward_inbox(Receiver<PathMessage> inbox, Sender<PathEvent> events) {
    for (;;) {
        auto message = co_await inbox.recv();
        if (!message) break;
        PathEvent event = std::move(*message);
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
    PathEvent closed = InboxClosed{};
    co_await events.send(std::move(closed));
}

// Ends with the gathering task: the last list stays readable, and nothing new will come.
asio::awaitable<void> forward_candidates(WatchReceiver<CandidateList> candidates, Sender<PathEvent> events) {
    for (;;) {
        const bool changed = co_await candidates.changed();
        if (!changed) co_return;
        PathEvent event = CandidatesChanged{};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

// Ends when the mux lets go of the connection's probe route.
asio::awaitable<void> forward_probes(Receiver<ProbeArrival> probes, Sender<PathEvent> events) {
    for (;;) {
        auto arrival = co_await probes.recv();
        if (!arrival) co_return;
        PathEvent event = std::move(*arrival);
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

// The first tick at once; ticks missed while the queue was full are skipped.
asio::awaitable<void> forward_ticks(Clock::duration period, Sender<PathEvent> events) {
    Interval interval(period, Clock::now());
    for (;;) {
        co_await interval.tick();
        PathEvent event = PathTick{};
        const bool sent = co_await events.send(std::move(event));
        if (!sent) co_return;
    }
}

bool is_end(const PathEvent& event) {
    return std::holds_alternative<Ended>(event) || std::holds_alternative<InboxClosed>(event);
}

class PathDriver {
public:
    explicit PathDriver(PathContext& context)
        : context_(context), chooser_(context.keys, context.allow_loopback, context.times, Clock::now()) {}

    asio::awaitable<void> run(Receiver<PathEvent>& events) {
        apply(chooser_.start(Clock::now(), candidates()));
        for (;;) {
            auto event = co_await events.recv();
            if (!event || is_end(*event)) co_return;
            std::visit([this](const auto& e) { on(Clock::now(), e); }, *event);
        }
    }

private:
    CandidateList candidates() const { return context_.candidates.get(); }

    void on(Clock::time_point, const Ended&) {}
    void on(Clock::time_point, const InboxClosed&) {}
    void on(Clock::time_point now, const PathTick&) { apply(chooser_.on_tick(now, candidates())); }
    // Also when the new list is empty: the peer then knows this end has nothing to offer.
    void on(Clock::time_point now, const CandidatesChanged&) { apply(chooser_.send_cands(now, candidates())); }
    void on(Clock::time_point now, const ProbeArrival& arrival) {
        apply(chooser_.on_probe_datagram(now, arrival.source, arrival.bytes));
    }
    void on(Clock::time_point now, const PathMessage& message) {
        if (const auto* signal = std::get_if<Signal>(&message)) {
            apply(chooser_.on_cands(now, *signal, candidates()));
        } else {
            apply(chooser_.send_cands(now, candidates()));
        }
    }

    void apply(const PathActions& actions) {
        for (const auto& action : actions) std::visit([this](const auto& a) { carry_out(a); }, action);
    }

    void carry_out(const SendProbeDatagram& a) { context_.mux->send_direct(a.to, a.bytes); }
    void carry_out(const SendCands& a) { context_.send_signal(a.cands); }
    void carry_out(const SetDirectAddress& a) { context_.mux->set_direct_address(context_.connection, a.address); }
    void carry_out(const NoteDirectSource& a) { context_.mux->note_direct_source(context_.connection, a.address); }
    void carry_out(const SetAlsoRelay& a) { context_.connection->set_also_relay(a.on); }
    void carry_out(const SetPathKind& a) { context_.path_cell.send(a.kind); }

    PathContext& context_;
    PathChooser chooser_;
};

// Signals and requests are taken and dropped until the end.
asio::awaitable<void> relay_only_loop(Receiver<PathEvent>& events) {
    for (;;) {
        auto event = co_await events.recv();
        if (!event || is_end(*event)) co_return;
    }
}

asio::awaitable<void> run_path_task(PathContext& context, WatchReceiver<bool>& end) {
    const auto executor = co_await asio::this_coro::executor;
    auto events = channel<PathEvent>(kPathEventQueueCapacity);
    // The feeding tasks hold only their own sources, so they are aborted without waiting for them.
    TaskGroup feeders;
    feeders.add(spawn(executor, forward_end(std::move(end), events.first), "path end"));
    feeders.add(spawn(executor, forward_inbox(std::move(context.inbox), events.first), "path inbox"));
    if (context.relay_only) {
        co_await relay_only_loop(events.second);
    } else {
        auto probes = channel<ProbeArrival>(kProbeInboxCapacity);
        context.mux->set_probe_route(context.connection, context.keys.receiving_id, std::move(probes.first));
        feeders.add(spawn(executor, forward_probes(std::move(probes.second), events.first), "path probes"));
        feeders.add(spawn(executor, forward_candidates(context.candidates, events.first), "path candidates"));
        feeders.add(spawn(executor, forward_ticks(context.times.tick, events.first), "path tick"));
        PathDriver driver(context);
        co_await driver.run(events.second);
    }
}

}  // namespace

// The context and the end cell live here, in the task's outermost frame, for the whole run.
asio::awaitable<void> path_task(PathContext context, WatchReceiver<bool> end) {
    co_await run_path_task(context, end);
}

}  // namespace corvane::link
