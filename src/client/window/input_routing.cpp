/*
 * Turns the window's key, pointer and pen input into messages for the session. Key and button
 * changes go out through queue_control, motion and scrolling as input datagrams, and the pen
 * through calls of its own. All of it works on one InputState, which remembers the keys and
 * buttons held, the last pen state and the keys held back. While input_suspended is set, new keys,
 * pointer events and pen samples are not sent, but release_all_input still sends its releases, so
 * it works on either side of the switch.
 */
#include "window/input_routing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "corvane/base/overloaded.hpp"

namespace corvane::client {

namespace {

constexpr double kFullScale = 65535.0;

void send_keys(ClientSession& session, const std::vector<KeyChange>& changes) {
    for (const KeyChange& change : changes) {
        session.queue_control(protocol::KeyEvent{.usage = change.usage, .down = change.down, .modifiers = change.modifiers});
    }
}

// Each key is listed at most once, because its release erases a single entry; a second one would
// go on blocking the key.
void hold_back(InputState& input, std::uint16_t usage) {
    auto& held = input.held_while_suspended;
    if (std::ranges::find(held, usage) == held.end()) held.push_back(usage);
}

// Keeps the list of keys held back: a key that goes down while input is held back joins it and
// leaves it when let go. False for a change to drop: a press of a listed key once input is back,
// which can only be an auto-repeat of a key the user held while the host did not get the input.
bool follow_held_back_key(InputState& input, std::uint16_t usage, bool down) {
    if (is_modifier_usage(usage)) return true;
    auto& held = input.held_while_suspended;
    const auto found = std::ranges::find(held, usage);
    if (found == held.end()) {
        if (down && input.input_suspended) held.push_back(usage);
        return true;
    }
    if (!down) {
        held.erase(found);
        return true;
    }
    // While input is suspended a listed key may pass, since route_key sends nothing then. Say a
    // key goes down during suspension and is listed: once input is back its repeats end here with
    // false, its release removes it, and the next press goes through.
    return input.input_suspended;
}

}  // namespace

// NaN is caught first, because converting it to an integer is undefined. The ends stay within
// range, and 0.5 gives 32767.5, which rounds to 32768.
std::uint16_t display_units(double fraction) {
    if (std::isnan(fraction) || fraction < 0.0) return 0;
    if (fraction > 1.0) return 65535;
    return static_cast<std::uint16_t>(std::clamp(std::round(fraction * kFullScale), 0.0, kFullScale));
}

// The modifiers go only into button events; the other kinds carry none.
void route_input(ClientSession& session, const RoutedInput& input, std::uint32_t modifiers) {
    using Datagram = protocol::InputDatagram;
    std::visit(Overloaded{
                   [&](const PositionInput& p) {
                       session.send_input_datagram(Datagram::PointerAbsolute{display_units(p.x), display_units(p.y)});
                   },
                   [&](const MotionInput& m) { session.send_input_datagram(Datagram::PointerRelative{m.dx, m.dy}); },
                   [&](const RawMotionInput& m) { session.send_input_datagram(Datagram::PointerPixel{m.dx, m.dy}); },
                   [&](const ScrollInput& s) {
                       session.send_input_datagram(Datagram::Scroll{.dx = s.dx, .dy = s.dy, .first_extra = 0, .second_extra = 0});
                   },
                   [&](const WheelInput& w) { session.send_input_datagram(Datagram::Wheel{w.dx, w.dy}); },
                   [&](const ButtonInput& b) {
                       session.queue_control(protocol::MouseButtonEvent{
                           .button = b.button, .down = b.down, .click_count = b.click_count, .modifiers = modifiers});
                   },
               },
               input);
}

std::uint64_t input_clock_ms(const InputState& input) {
    const auto elapsed = std::chrono::steady_clock::now() - input.window_started;
    if (elapsed.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Keeps the held-back list true for a key that does not go through route_key; nothing is sent.
void note_key_held_back(InputState& input, std::uint16_t usage, bool down) {
    (void)follow_held_back_key(input, usage, down);
}

// A repeat to be dropped returns before the key state sees it. The clock must be set before
// key_state_on_key runs. That call is made even while input is suspended, so a shortcut still
// gives its action and only the sending is withheld.
std::optional<ShortcutAction> route_key(InputState& input, std::uint16_t usage, bool down, ClientSession& session) {
    input.last_input_ms = input_clock_ms(input);
    if (!follow_held_back_key(input, usage, down)) return std::nullopt;
    input.keys.now_ms = input.last_input_ms;
    const KeyOutcome outcome = key_state_on_key(input.keys, usage, down);
    if (!input.input_suspended) send_keys(session, outcome.changes);
    return outcome.action;
}

void route_pointer_event(InputState& input, const std::optional<RoutedInput>& routed, ClientSession& session) {
    if (input.input_suspended || !routed) return;
    // A pointer event between the press and release of a lone modifier makes it no tap.
    input.keys.tap_pending = false;
    // Modifier changes go out ahead of the pointer event, and the bits are read after that, so a
    // click carries the modifiers just brought up to date.
    send_keys(session, key_state_sync_modifiers(input.keys));
    route_input(session, *routed, key_state_modifier_bits(input.keys));
}

void sync_pen(InputState& input, const std::optional<PenState>& pen, ClientSession& session) {
    // Emptied first and filled again only when a sample is taken, so the first sample after a gap
    // counts as changed and is sent with its flags.
    const std::optional<PenState> last = std::exchange(input.last_pen, std::nullopt);
    if (pen) {
        if (input.input_suspended) return;
        // A missing last state counts as a change, which is why the branch below can read `last`
        // unchecked. With equal flags only a moved value sends a sample, and an identical state
        // sends nothing.
        const bool flags_changed = !last || last->contact != pen->contact || last->eraser != pen->eraser ||
                                   last->barrel != pen->barrel;
        if (flags_changed) {
            session.send_pen_state(pen->x, pen->y, pen->pressure, pen->tilt_x, pen->tilt_y, pen->twist,
                                   PenFlags{.in_range = true, .contact = pen->contact, .eraser = pen->eraser,
                                            .barrel = pen->barrel});
        } else if (last->x != pen->x || last->y != pen->y || last->pressure != pen->pressure ||
                   last->tilt_x != pen->tilt_x || last->tilt_y != pen->tilt_y || last->twist != pen->twist) {
            session.send_pen_sample(pen->x, pen->y, pen->pressure, pen->tilt_x, pen->tilt_y, pen->twist);
        }
        input.last_pen = pen;
        return;
    }
    // The pen has left: its last position is repeated, out of range and without contact.
    if (last) {
        session.send_pen_state(last->x, last->y, last->pressure, last->tilt_x, last->tilt_y, last->twist,
                               PenFlags{.in_range = false, .contact = false, .eraser = last->eraser,
                                        .barrel = last->barrel});
    }
}

// Lets go of pen, keys and buttons at the host. The held keys are noted before
// key_state_release_all is given the state they are read from.
void release_all_input(InputState& input, ClientSession& session) {
    sync_pen(input, std::nullopt, session);
    // The user still holds these keys: once input is back, their auto-repeats would press them at
    // the host anew, and a shortcut's key would be taken for a new shortcut.
    for (const auto& [usage, sent] : input.keys.held_keys) hold_back(input, usage);
    for (const std::uint16_t usage : input.keys.chord_keys) hold_back(input, usage);
    send_keys(session, key_state_release_all(input.keys));
    const std::uint32_t modifiers = key_state_modifier_bits(input.keys);
    for (const RoutedInput& release : release_buttons_events(input.buttons)) route_input(session, release, modifiers);
    // Cleared last, because the releases above are made from input.buttons.
    input.buttons.held.clear();
}

}  // namespace corvane::client
