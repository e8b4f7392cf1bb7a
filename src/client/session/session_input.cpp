/*
 * Carries the user's input and stream choices from the window to the host. Pointer, pen and
 * controller states go as datagrams, which may be lost; changes of quality, viewport, pen flags
 * and controller connections go through the control queue. The state lock guards what the senders
 * share: the one input sequence counter, the pen history and the controller slots. Controller
 * states are also kept in their slots, from which run_controllers sends repeats until the next
 * change.
 */
#include "session/core/stream_requests.hpp"
#include "corvane/protocol/pen_recovery.hpp"
#include "corvane/protocol/pen_sample.hpp"
#include "session/session_internals.hpp"
#include "session/client_tasks.hpp"

namespace corvane::client {
namespace {

// Pen samples and controller states are kept out of the general sender: their own methods also
// update the pen history or the slots, which a bare body would bypass.
bool is_pointer_input(const protocol::InputDatagram::Body& body) {
    using Datagram = protocol::InputDatagram;
    return std::holds_alternative<Datagram::PointerRelative>(body) ||
           std::holds_alternative<Datagram::PointerAbsolute>(body) || std::holds_alternative<Datagram::Scroll>(body) ||
           std::holds_alternative<Datagram::Gesture>(body) || std::holds_alternative<Datagram::Wheel>(body) ||
           std::holds_alternative<Datagram::PointerPixel>(body);
}

// Used for a new state and for its repeats; a repeat takes a sequence number of its own, not that
// of the state it repeats.
std::vector<std::uint8_t> controller_datagram(std::uint16_t sequence, std::uint8_t slot,
                                              const protocol::GamepadReport& state) {
    return protocol::encode_datagram({
        .sequence = sequence,
        .body = protocol::InputDatagram::GamepadState{.pad = slot, .report = state},
    });
}

}  // namespace

void ClientSession::set_quality(std::optional<std::int64_t> bitrate, std::optional<double> scale) {
    queue_control(quality_request(bitrate, scale));
}

void ClientSession::set_viewport(const protocol::Viewport& viewport) {
    {
        std::lock_guard lock(internals_->state_mutex);
        protocol::Viewport& sent = internals_->state.viewport;
        // Window code may report the same size many times; only a change from the last stored
        // viewport reaches the host.
        if (same_viewport(sent, viewport)) return;
        sent = viewport;
    }
    queue_control(viewport);
}

void ClientSession::send_input_datagram(const protocol::InputDatagram::Body& body) {
    // A body of another kind is dropped without a word, before it takes a sequence number.
    if (!is_pointer_input(body)) return;
    std::uint16_t sequence = 0;
    {
        // The lock covers only the counter, which pen and controller datagrams draw from too.
        // After 65535 it wraps to 0.
        std::lock_guard lock(internals_->state_mutex);
        sequence = internals_->next_input_sequence();
    }
    internals_->link->send_datagram(protocol::encode_datagram({.sequence = sequence, .body = body}));
}

void ClientSession::send_pen_sample(double x, double y, float pressure, float tilt_x, float tilt_y, float twist) {
    const protocol::PenSample sample = protocol::make_pen_sample(x, y, pressure, tilt_x, tilt_y, twist);
    protocol::PenDatagram datagram;
    {
        // The number is taken and the sample pushed under one lock, so that the history holds
        // samples in the order of their numbers even when two threads send.
        std::lock_guard lock(internals_->state_mutex);
        SessionState& state = internals_->state;
        datagram = protocol::push_pen_sample(state.pen_history, internals_->next_input_sequence(), sample);
    }
    internals_->link->send_datagram(protocol::encode_pen_datagram(datagram));
}

void ClientSession::send_pen_state(double x, double y, float pressure, float tilt_x, float tilt_y, float twist,
                                   PenFlags flags) {
    const protocol::PenSample sample = protocol::make_pen_sample(x, y, pressure, tilt_x, tilt_y, twist);
    std::uint16_t index = 0;
    {
        // A change of the flags starts a new stroke: the next sample repeats none of this one.
        std::lock_guard lock(internals_->state_mutex);
        protocol::PenHistory& history = internals_->state.pen_history;
        history.samples.clear();
        // Only the samples were cleared, so the history still knows its pen sequence here. While
        // it has not started, 65535 goes in its place.
        index = history.started ? history.pen_sequence : std::uint16_t{65535};
    }
    queue_control(protocol::PenState{
        .x = sample.x,
        .y = sample.y,
        .pressure = sample.pressure,
        .tilt_x = sample.tilt_x,
        .tilt_y = sample.tilt_y,
        .twist = sample.twist,
        .in_range = flags.in_range,
        .contact = flags.contact,
        .eraser = flags.eraser,
        .barrel = flags.barrel,
        .index = index,
    });
}

void ClientSession::set_gamepad_connected(std::uint8_t slot, bool connected, std::optional<std::string> name) {
    {
        std::lock_guard lock(internals_->state_mutex);
        SessionState& state = internals_->state;
        const auto change = state.controllers.set_connected(slot, connected, std::move(name));
        // No change in the slot means no message and no wake of the controller task.
        if (!change) return;
        // Queued with the lock still held, so that a connect and a disconnect from two threads
        // enter the queue in the order the slots took them. Without the host's offer only the slot
        // changes.
        if (state.host_offers_controllers) queue_control(*change);
    }
    internals_->wake_controllers();
}

void ClientSession::send_gamepad_state(std::uint8_t slot, const protocol::GamepadReport& state) {
    {
        std::lock_guard lock(internals_->state_mutex);
        SessionState& session = internals_->state;
        // A state the slots refuse is neither sent nor repeated. The time is measured from the
        // session's start, the same base run_controllers uses to find the states that are due.
        if (!session.controllers.store_state(slot, state, internals_->since_start())) return;
        // Sent under the lock, so that the controller task's repeats cannot overtake it.
        if (session.host_offers_controllers) {
            internals_->link->send_datagram(controller_datagram(internals_->next_input_sequence(), slot, state));
        }
    }
    internals_->wake_controllers();
}

// The coroutine holds the session by shared pointer, so `inside` stays valid across every wait,
// and the session cannot be destroyed while this task lives. The loop has no exit of its own.
asio::awaitable<void> run_controllers(std::shared_ptr<ClientSession> session, WatchReceiver<std::uint64_t> changed) {
    using namespace asio::experimental::awaitable_operators;
    ClientSession::Internals& inside = session->internals();
    for (;;) {
        // Marked before the look: a change made during it wakes the next wait at once.
        changed.get_and_mark_seen();
        bool looked = false;
        {
            // The lock's scope ends before the wait below: a mutex held over a co_await would
            // block the senders, and the coroutine could resume on a thread that does not own it.
            std::lock_guard lock(inside.state_mutex);
            SessionState& state = inside.state;
            if (state.host_offers_controllers && state.controllers.any_connected()) {
                looked = true;
                for (const auto& [slot, report] : state.controllers.due_states(inside.since_start(), inside.times.controller)) {
                    inside.link->send_datagram(controller_datagram(inside.next_input_sequence(), slot, report));
                }
            }
        }
        // With the default times, 15 ms between looks while controllers go to the host and 250 ms
        // otherwise.
        const Clock::duration wait = looked ? inside.times.controller_tick : inside.times.controller_idle;
        // Whichever finishes first cancels the other, so a change cuts even the long idle wait
        // short.
        co_await (inside.clock->sleep_for(wait) || changed.changed());
    }
}

}  // namespace corvane::client
