/*
 * Turns the client's key messages into system key records and keeps track of which keys are down.
 * A message is mapped to a key, checked for Ctrl+Alt+Del, offered to the mode check, noted in the
 * held set and then sent, wrapped in modifiers the client holds but the host does not. The shared
 * state is read and changed under the injector's mutex, which is let go before records are
 * submitted. The held keys and buttons are what the release at the session's end works from.
 */
#include "desktop/key_injection.hpp"

#include "corvane/base/log.hpp"
#include "desktop/mouse_injection.hpp"
#include "desktop/pen_injection.hpp"
#include "desktop/usage_keys.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

constexpr std::int64_t kUsageDelete = 76;
constexpr std::int64_t kUsageKeypadPoint = 99;

// Windows never takes Ctrl+Alt+Del as typed keys: a host under the service raises the secure
// attention sequence instead, and the Delete key itself (press and release) never reaches
// Windows. A system without that sequence (a Linux desktop) takes the three keys as typed. Gives
// whether the key was dealt with as the sequence.
bool send_ctrl_alt_del(InputInjector& injector, const KeyRecord& key) {
    // This check and the next come before the key is noted as swallowed. Once they return false
    // the Delete key is typed as usual, so its release must not be dropped.
    if (injector.mode == InputMode::Inject && !platform::has_secure_attention_sequence()) {
        log::info(kInputLog, "input: this PC has no secure attention sequence; Ctrl+Alt+Del posted as its three keys");
        return false;
    }
    if (injector.mode == InputMode::Inject && !injector.services.local_system) {
        log::info(kInputLog, "input: Ctrl+Alt+Del needs the host installed as a service; posted as keys");
        return false;
    }
    {
        // Noted before the sequence is raised, so that `inject_key` drops the matching release. It
        // is noted in the modes that inject nothing too.
        const std::lock_guard lock(injector.mutex);
        injector.state.swallowed_key = key;
    }
    if (injector.mode != InputMode::Inject) {
        log::info(kInputLog, "input ({}, not injected): Ctrl+Alt+Del", input_mode_name(injector.mode));
        return true;
    }
    const auto& send_sas = injector.services.send_sas->load_send_sas();
    // The press counts as dealt with even when there is no function to call, because its release
    // is already marked to be dropped.
    if (!send_sas) return true;
    (*send_sas)(false);
    log::info(kInputLog, "input: Ctrl+Alt+Del sent (SendSAS)");
    return true;
}

}  // namespace

void inject_key(InputInjector& injector, const protocol::KeyEvent& event) {
    std::optional<KeyRecord> key;
    bool ctrl_alt_del = false;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        const bool swap = state.swap_ctrl_win;
        key = key_for_usage(event.usage, swap);
        // Only a press of either Delete key can start the sequence. The answer is worked out under
        // the lock but acted on after it, because `send_ctrl_alt_del` locks the same mutex.
        if (key && event.down && (event.usage == kUsageDelete || event.usage == kUsageKeypadPoint)) {
            const auto held = [&](const KeyRecord& query) {
                return modifier_class_held(state.held_keys, swap, event.modifiers, query);
            };
            ctrl_alt_del = (held(swap ? kWin : kCtrl) || held(kCtrl)) && held(kAlt);
        }
        // The press of this key was never typed, so its release ends here, without a log line or a
        // key-up record. The mark is cleared so that the next press and release count as usual.
        if (key && !event.down && state.swallowed_key == key) {
            state.swallowed_key.reset();
            return;
        }
    }
    if (ctrl_alt_del && send_ctrl_alt_del(injector, *key)) return;

    const auto description =
        fmt::format("key usage 0x{:02x} {} mods={}", event.usage, event.down ? "down" : "up", event.modifiers);
    // Asked before the held set changes: a key that is refused here is never recorded as down.
    if (!should_inject(injector, true, description)) return;
    if (!key) {
        log::info(kInputLog, "input: no PC key for usage 0x{:02x}", event.usage);
        return;
    }

    std::vector<KeyRecord> missing;
    {
        const std::lock_guard lock(injector.mutex);
        auto& state = injector.state;
        // The key's own press goes in first, so a modifier key never presses itself twice.
        if (event.down) {
            state.held_keys.insert(*key);
            // Filled only for a press, so a release goes out alone. For C with Ctrl in the
            // client's modifiers and no Ctrl held, the order is Ctrl down, C down, Ctrl up; the
            // later release sends just C up. These borrowed modifiers are not added to the held
            // set, because they are let go again below.
            missing = filter_modifier_keys(modifier_keys(state.swap_ctrl_win, event.modifiers), state.held_keys);
        } else {
            state.held_keys.erase(*key);
        }
    }
    if (!missing.empty()) {
        const auto presses = keyboard_inputs(missing);
        submit_inputs(injector, {presses.begin(), presses.end()});
    }
    submit_inputs(injector, {key_input(*key, event.down)});
    if (!missing.empty()) {
        const auto releases = keyboard_releases(missing);
        submit_inputs(injector, {releases.begin(), releases.end()});
    }
}

void set_key_mode(InputInjector& injector, bool swap_ctrl_win) {
    const std::lock_guard lock(injector.mutex);
    injector.state.swap_ctrl_win = swap_ctrl_win;
}

void release_held_input(InputInjector& injector) {
    // Done before the mutex is taken, since removing the pen may send a last frame, and that locks
    // the mutex itself.
    set_pen_device(injector, false);
    std::set<protocol::MouseButton> buttons;
    HeldKeys keys;
    {
        const std::lock_guard lock(injector.mutex);
        // Swapping empties both sets in one step, so a second call finds nothing to release. They
        // are emptied in every mode, though only Inject goes on to send releases.
        buttons.swap(injector.state.held_buttons);
        keys.swap(injector.state.held_keys);
    }
    if (injector.mode != InputMode::Inject) return;
    std::vector<platform::InputRecord> releases;
    // Buttons go up before keys in the batch, so a modifier held during a drag is still down when
    // the drag ends.
    for (const auto& release : release_held_buttons(buttons)) releases.push_back(release);
    for (const auto& key : keys) releases.push_back(key_input(key, false));
    if (!releases.empty()) submit_inputs(injector, std::move(releases));
}

}  // namespace corvane::host
