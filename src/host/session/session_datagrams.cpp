/*
 * Turns a client's datagrams into microphone sound, pointer, scroll, gesture, pen and gamepad
 * input on this PC, and measures how the pointer fares during a display switch. Each datagram is
 * tried as sound first, then, once the session is welcomed, as pen samples with history, and last
 * as general input. Pointer moves feed the open switch timing, from which the report line is made.
 * Two endless tasks run beside this: one checks for silent gamepads, the other repeats the pen's
 * state. The session, pads and timing locks are taken one after another here, never nested.
 */
#include "session/session_datagrams.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvane/protocol/datagram.hpp"
#include "desktop/gesture_injection.hpp"
#include "desktop/mouse_injection.hpp"
#include "desktop/pen_injection.hpp"
#include "desktop/pointer_motion.hpp"
#include "session/session_output.hpp"

namespace corvane::host {

namespace {

// A pause longer than this before a switch began is not a gap of the switch: the first move
// after it only starts the count.
constexpr Clock::duration kGapLead = std::chrono::milliseconds(250);

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Counts the pause up to `now` into the longest gap, when the last move belongs to the switch.
void count_gap(DisplaySwitchTiming& timing, Clock::time_point now) {
    if (!timing.started || !timing.last_move) return;
    // A last move 300 ms before the start is ignored; one 100 ms before it still counts. A move
    // after the start gives a negative difference and passes.
    if (*timing.started - *timing.last_move >= kGapLead) return;
    // Measured from the later of the two times: with a move 100 ms before the start and `now` 40
    // ms after it, the gap is 40 ms, not 140.
    const Clock::duration gap = now - std::max(*timing.started, *timing.last_move);
    timing.longest_gap = std::max(timing.longest_gap, gap);
}

// Microphone packets go to the playback while there is one, and are dropped otherwise.
void play_sound(HostSession& session, const protocol::AudioDatagram& sound) {
    // Held through the hand-over, so the playback cannot be taken out of the state while it
    // handles a packet.
    const std::lock_guard lock(session.mutex);
    if (session.state.microphone_playback) {
        session.services->play_microphone_packet(*session.state.microphone_playback, sound);
    }
}

// Only a sequence newer than the last one taken moves the pointer, so late absolute moves do not
// drag it back.
bool accept_pointer_sequence(HostSession& session, std::uint16_t sequence) {
    const std::lock_guard lock(session.mutex);
    std::optional<std::uint16_t>& last = session.state.pointer_sequence;
    // With no sequence taken yet, the first one is accepted whatever its value.
    if (last && !protocol::is_newer_sequence(sequence, *last)) return false;
    last = sequence;
    return true;
}

void store_gamepad(HostSession& session, std::uint16_t sequence, const protocol::InputDatagram::GamepadState& pad) {
    bool changed = false;
    {
        // This lock ends with the block, before `stamp_input`, so that nothing locked there is
        // nested inside it.
        const std::lock_guard lock(session.pads.mutex);
        if (!session.pads.value) return;
        changed = session.pads.value->store_gamepad_state(pad.pad, sequence, pad.report);
    }
    // A report that `store_gamepad_state` does not call a change leaves the input stamp alone,
    // unlike the other kinds of input, which stamp whenever they arrive.
    if (changed) stamp_input(session);
}

void handle_input(HostSession& session, const protocol::InputDatagram& datagram) {
    using Datagram = protocol::InputDatagram;
    InputInjector& input = *session.input;
    const Datagram::Body& body = datagram.body;
    if (const auto* pad = std::get_if<Datagram::GamepadState>(&body)) {
        store_gamepad(session, datagram.sequence, *pad);
    } else if (const auto* moved = std::get_if<Datagram::PointerRelative>(&body)) {
        stamp_input(session);
        note_pointer_move(session, Clock::now());
        // A relative move may return a display; the session then switches its stream to it.
        if (const auto display = move_pointer_by(input, moved->dx, moved->dy)) {
            session.services->handlers.switch_display(session, *display, false, ", following the pointer");
        }
    } else if (const auto* placed = std::get_if<Datagram::PointerAbsolute>(&body)) {
        stamp_input(session);
        note_pointer_move(session, Clock::now());
        // The check comes after the stamp and the count, so a late move still counts as input and
        // as a handled move though the pointer stays put.
        if (accept_pointer_sequence(session, datagram.sequence)) move_pointer_to(input, placed->x, placed->y);
    } else if (const auto* pixels = std::get_if<Datagram::PointerPixel>(&body)) {
        stamp_input(session);
        note_pointer_move(session, Clock::now());
        move_pointer_raw(input, pixels->dx, pixels->dy);
    } else if (const auto* scroll = std::get_if<Datagram::Scroll>(&body)) {
        stamp_input(session);
        inject_scroll(input, scroll->dx, scroll->dy);
    } else if (const auto* zoom = std::get_if<Datagram::Gesture>(&body)) {
        stamp_input(session);
        const protocol::GestureEvent gesture{
            .kind = protocol::GestureKind::Zoom, .value = zoom->value, .phase = zoom->phase};
        inject_gesture(input, gesture);
    } else if (const auto* wheel = std::get_if<Datagram::Wheel>(&body)) {
        stamp_input(session);
        inject_wheel(input, wheel->dx, wheel->dy);
    } else if (const auto* pen = std::get_if<Datagram::PenSample>(&body)) {
        stamp_input(session);
        handle_pen_sample(input, datagram.sequence, pen->sample);
    }
    // A cursor datagram travels from host to client only: dropped.
}

}  // namespace

void handle_datagram(HostSession& session, std::span<const std::uint8_t> bytes) {
    // Sound comes before the welcome check: whether a packet plays depends only on there being a
    // playback.
    if (const auto sound = protocol::decode_audio_datagram(bytes)) {
        play_sound(session, *sound);
        return;
    }
    // Input waits for the welcome, as the control messages' input does.
    if (!welcomed(session)) return;
    // A pen datagram without history is not taken here but goes on to the general decoder below.
    if (auto pen = protocol::decode_pen_datagram(bytes); pen && pen->has_history) {
        stamp_input(session);
        inject_pen_sample(*session.input, *pen);
        return;
    }
    if (const auto datagram = protocol::decode_datagram(bytes)) handle_input(session, *datagram);
}

void note_pointer_move(HostSession& session, Clock::time_point now) {
    {
        const std::lock_guard lock(session.last_pointer_move.mutex);
        session.last_pointer_move.value = now;
    }
    // Taken only after the lock on `last_pointer_move` is released, since these two must not be
    // held at once.
    const std::lock_guard lock(session.switch_timing.mutex);
    DisplaySwitchTiming& timing = session.switch_timing.value;
    if (!timing.started) return;
    // Must run before `last_move` is overwritten, or the gap would come out as zero.
    count_gap(timing, now);
    timing.moves += 1;
    timing.last_move = now;
}

// Works on its own copy, so counting the pause since the last move into the text leaves the
// session's timing unchanged.
std::string switch_timing_text(DisplaySwitchTiming timing, Clock::time_point now) {
    count_gap(timing, now);
    const std::string pointer =
        timing.longest_gap != Clock::duration::zero() || timing.moves != 0
            ? fmt::format("{} pointer moves handled meanwhile, longest gap {:.0f} ms", timing.moves,
                          milliseconds(timing.longest_gap))
            : std::string("no pointer moves meanwhile");
    const double took = timing.started ? milliseconds(now - *timing.started) : 0.0;
    // Runs from the first frame to `now`, not from the start: a switch begun 400 ms ago with its
    // first frame 150 ms ago prints 400 and 150.
    const double first_frame = timing.first_frame ? milliseconds(now - *timing.first_frame) : 0.0;
    const auto& steps = timing.steps;
    return fmt::format(
        "session: switch to display {} took {:.0f} ms (displays {:.0f}, old capture {:.0f}, old encoder {:.0f}, "
        "gpu {:.0f}, encoder {:.0f}, capture {:.0f} [device {:.0f}, duplication {:.0f}], first frame {:.0f}); {}",
        timing.display, took, steps[0], steps[1], steps[2], steps[3], steps[4], steps[5], steps[6], steps[7],
        first_frame, pointer);
}

asio::awaitable<void> gamepad_tick_task(std::shared_ptr<HostSession> session) {
    for (;;) {
        co_await sleep_for(session->services->times.gamepad_tick);
        // Taken after the wait and released at the end of each round, so the lock is never held
        // while the task is suspended. The task's share keeps the session alive meanwhile.
        const std::lock_guard lock(session->pads.mutex);
        if (session->pads.value) session->pads.value->check_gamepad_silence();
    }
}

asio::awaitable<void> pen_tick_task(std::shared_ptr<HostSession> session) {
    for (;;) {
        co_await sleep_for(session->services->times.pen_tick);
        repeat_pen_state(*session->input);
    }
}

void send_encoder_bitrate(StreamEncoder& encoder, std::uint32_t bits_per_second) {
    // A false result, meaning the encoder's thread is gone, is not passed on to the caller.
    encoder.send_bitrate(bits_per_second);
}

}  // namespace corvane::host
