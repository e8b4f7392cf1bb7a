/*
 * Runs a keyboard grab on a thread of its own and decides for each key event whether it passes or
 * is swallowed. Starting a hook puts its record into a slot, starts the thread and blocks until
 * the thread has told how the install went. The grab then calls the procedure, which finds the
 * record through the slot and hands swallowed keys to its callback. The handle steers both by
 * writing atomics in the record and then setting the grab's scope from them. Ending switches the
 * record off, empties the slot, quits the grab and joins the thread, in that order.
 */
#include "window/keyboard_hook.hpp"

#include <future>
#include <system_error>
#include <utility>

#include "corvane/base/log.hpp"
#include "corvane/base/thread_name.hpp"
#include "corvane/client/scancode.hpp"

namespace corvane::client {
namespace {

constexpr std::string_view kKeyboardHookLog = "corvane_client::app";

// Windows sends a left Ctrl with this scan code before the right Alt of AltGr; it stands for no
// key of its own.
constexpr std::uint16_t kAltGrCtrlScanCode = 0x21D;
// The procedure passes ordinary keys with virtual-key codes from 255 up, so no other key shares
// this flag.
constexpr std::size_t kAltGrCtrlSlot = 255;
constexpr std::uint16_t kVkPause = 0x13;
constexpr std::uint16_t kPauseUsage = 0x48;
constexpr std::uint16_t kVkLeftWindows = 0x5B;
constexpr std::uint16_t kVkRightWindows = 0x5C;

// The thread's word on the install: none when it succeeded, else the refusal.
using InstallReport = std::optional<std::string>;

// Body of the hook's thread. It reports at most once: the refusal, or success just before it
// enters the grab's run. `slot` and `cell` are plain references here; the thread's closure shares
// their ownership and so keeps them alive while this runs.
void run_hook_thread(const GrabInstaller& install, HookSlot& slot, GrabCell& cell, std::promise<InstallReport>& report) {
    Result<std::shared_ptr<platform::KeyboardGrab>> grab = fail("no grab");
    try {
        grab = install();
    } catch (...) {
        // Nothing escapes a thread but the end of the program: the thread ends without a word,
        // which its starter reports.
        return;
    }
    if (!grab) {
        report.set_value(grab.error().chain_text());
        return;
    }
    // Written before the report, so an ending side always finds a grab that was installed.
    cell.set(*grab);
    report.set_value(std::nullopt);
    (*grab)->run([&slot](const platform::GrabbedKey& key) { return keyboard_hook_proc(key, slot); });
}

// Ends a hook: keys pass from now on, the slot forgets the record, the thread quits and is joined.
void end_hook(HookRecord& record, GrabCell& cell, std::thread& thread, HookSlot& slot) {
    // Switched off first, so that a press which still finds the record in the slot passes. The
    // release of a press swallowed earlier is still swallowed as long as the record can be found.
    record.active.store(false);
    try {
        const std::unique_lock lock(slot.mutex);
        // Only the hook's own record is removed. A procedure call already under way holds its own
        // shared pointer, so the record outlives the removal.
        if (slot.record.get() == &record) slot.record.reset();
    } catch (const std::system_error&) {
        // A lock the system cannot give leaves the record in the slot; it no longer swallows.
    }
    // The cell is empty when the thread never started or the install failed. There is nobody to
    // tell then, and a thread that did start returns by itself, so the join still ends.
    if (auto grab = cell.get()) grab->quit();
    if (thread.joinable()) thread.join();
}

// Being inactive outweighs the switch: inactive with `take_system_keys` on gives Nothing, active
// with it off gives WindowsKeys.
platform::GrabScope scope_of(const HookRecord& record) {
    if (!record.active.load()) return platform::GrabScope::Nothing;
    return record.take_system_keys.load() ? platform::GrabScope::AllKeys : platform::GrabScope::WindowsKeys;
}

}  // namespace

const std::shared_ptr<HookSlot>& process_hook_slot() {
    static const auto slot = std::make_shared<HookSlot>();
    return slot;
}

void GrabCell::set(std::shared_ptr<platform::KeyboardGrab> grab) {
    const std::lock_guard lock(mutex_);
    grab_ = std::move(grab);
}

// Returns a copy of the pointer, so the caller uses the grab outside the lock and keeps it alive
// meanwhile.
std::shared_ptr<platform::KeyboardGrab> GrabCell::get() const {
    const std::lock_guard lock(mutex_);
    return grab_;
}

KeyboardHook::KeyboardHook(std::shared_ptr<HookRecord> record, std::shared_ptr<GrabCell> cell, std::thread thread,
                           std::shared_ptr<HookSlot> slot)
    : record_(std::move(record)), cell_(std::move(cell)), thread_(std::move(thread)), slot_(std::move(slot)) {}

KeyboardHook::KeyboardHook(KeyboardHook&& other) noexcept
    : record_(std::move(other.record_)),
      cell_(std::move(other.cell_)),
      thread_(std::move(other.thread_)),
      slot_(std::move(other.slot_)) {}

KeyboardHook::~KeyboardHook() {
    // A moved-from handle has a null record, so the hook is ended once, by the handle that holds
    // it last.
    if (record_) end_hook(*record_, *cell_, thread_, *slot_);
}

void KeyboardHook::set_active(bool on) {
    record_->active.store(on);
    update_scope();
}

bool KeyboardHook::is_active() const { return record_->active.load(); }

void KeyboardHook::set_take_system_keys(bool on) {
    record_->take_system_keys.store(on);
    update_scope();
}

// Reads both flags afresh, so each setter must store its flag before it calls this.
void KeyboardHook::update_scope() {
    if (auto grab = cell_->get()) grab->set_scope(scope_of(*record_));
}

Result<KeyboardHook> start_keyboard_hook(HookKeyCallback callback, GrabInstaller install,
                                         std::shared_ptr<HookSlot> slot) {
    auto record = std::make_shared<HookRecord>(std::move(callback));
    try {
        // The check and the claim share one exclusive lock; otherwise two starts could both find
        // the slot empty.
        const std::unique_lock lock(slot->mutex);
        if (slot->record) return fail("the keyboard is already taken by this program");
        slot->record = record;
    } catch (const std::system_error&) {
        return fail("the keyboard hook's state is broken");
    }
    auto cell = std::make_shared<GrabCell>();
    auto report = std::make_shared<std::promise<InstallReport>>();
    std::future<InstallReport> reported = report->get_future();
    std::thread thread;
    try {
        // The thread alone holds the promise, so a thread that ends without a word breaks it.
        thread = start_thread("corvane-keys", [install = std::move(install), slot, cell, report = std::move(report)] {
            run_hook_thread(install, *slot, *cell, *report);
        });
    } catch (const std::system_error& error) {
        // The thread is not joinable and the cell is empty here, so this just frees the slot.
        // Without it each later start on the slot would be refused.
        end_hook(*record, *cell, thread, *slot);
        return fail("no thread for the keyboard hook: {}", error.code().message());
    }
    InstallReport outcome;
    try {
        // Blocks until the thread reports. If the thread ends without a word, the broken promise
        // arrives here as a future_error.
        outcome = reported.get();
    } catch (const std::future_error&) {
        outcome = "the keyboard hook's thread ended";
    }
    if (outcome) {
        end_hook(*record, *cell, thread, *slot);
        return fail(std::move(*outcome));
    }
    // The new record is inactive, so the hook passes new presses until `set_active(true)`.
    return KeyboardHook(std::move(record), std::move(cell), std::move(thread), std::move(slot));
}

platform::KeyVerdict keyboard_hook_proc(const platform::GrabbedKey& key, HookSlot& slot) {
    using platform::KeyVerdict;
    // Injected events leave before any lookup, so they neither set nor clear a swallowed flag.
    if (key.injected) return KeyVerdict::Pass;
    std::shared_ptr<HookRecord> record;
    try {
        // The shared lock covers just the copy of the pointer. The decision and the callback run
        // without it and cannot hold up a start or an end.
        const std::shared_lock lock(slot.mutex);
        record = slot.record;
    } catch (const std::system_error&) {
        return KeyVerdict::Pass;
    }
    if (!record) return KeyVerdict::Pass;

    const bool altgr_ctrl = key.scan_code == kAltGrCtrlScanCode;
    std::size_t index = kAltGrCtrlSlot;
    std::uint16_t usage = 0;
    // Pause is recognised by its virtual key before any scan code is looked up, and gets a fixed
    // usage.
    if (key.virtual_key == kVkPause) {
        index = kVkPause;
        usage = kPauseUsage;
    } else if (!altgr_ctrl) {
        const auto found = scancode_to_usage(key.scan_code, key.extended);
        // A key with no usage could not be named to the callback, so it passes. The bound also
        // keeps `index` inside the 256 flags and off the AltGr slot.
        if (!found || key.virtual_key >= kAltGrCtrlSlot) return KeyVerdict::Pass;
        index = key.virtual_key;
        usage = *found;
    }

    bool swallow = false;
    try {
        const std::lock_guard lock(record->mutex);
        // Example: with system keys off, an active hook gets left Windows (0x5B) down, swallows it
        // and sets flag 0x5B. If the hook goes inactive before the release, the flag still
        // swallows the release and clears itself, so the callback sees both halves.
        if (key.down) {
            const bool windows_key = key.virtual_key == kVkLeftWindows || key.virtual_key == kVkRightWindows;
            swallow = record->active.load() && (record->take_system_keys.load() || windows_key);
            if (swallow) record->swallowed[index] = true;
        } else {
            // A release follows its press: swallowed when the press was, whatever changed since.
            swallow = std::exchange(record->swallowed[index], false);
        }
    } catch (const std::system_error&) {
        return KeyVerdict::Pass;
    }
    if (!swallow) return KeyVerdict::Pass;
    // Called after the record's mutex is released. The Ctrl of AltGr is swallowed silently, as it
    // has no usage to hand on; the right Alt comes as an event of its own.
    if (!altgr_ctrl) record->callback(usage, key.down);
    return KeyVerdict::Swallow;
}

bool ensure_keyboard_hook(SystemKeysView& view, const SystemKeysPorts& ports) {
    if (view.keyboard_hook) return true;
    auto hook = start_keyboard_hook(ports.key_feed, ports.install, ports.slot);
    if (!hook) {
        log::warn(kKeyboardHookLog, "keyboard: {}", hook.error());
        return false;
    }
    view.keyboard_hook.emplace(std::move(*hook));
    // A new record starts with `take_system_keys` on, so the view's setting has to be written over
    // it.
    view.keyboard_hook->set_take_system_keys(view.system_keys);
    return true;
}

void set_system_keys(SystemKeysView& view, bool on, const SystemKeysPorts& ports) {
    const bool old = view.system_keys;
    // Set before the hook is ensured, because a newly started hook takes its switch from this
    // field. A failed start puts it back to off.
    view.system_keys = on;
    if (on && !ensure_keyboard_hook(view, ports)) {
        view.system_keys = false;
        ports.show_notice("The system's shortcuts stay on this computer: the keyboard could not be taken.");
        return;
    }
    // Turning the switch off keeps the hook running, which goes on swallowing the Windows keys
    // while it is active.
    if (view.keyboard_hook) view.keyboard_hook->set_take_system_keys(on);
    if (on == old) return;
    log::info(kKeyboardHookLog, "system keys {}", on ? "on" : "off");
    ports.show_notice(on ? "System shortcuts go to the host. Control+Alt+K takes them back."
                         : "System shortcuts stay on this computer (the Windows key still goes to the host).");
}

}  // namespace corvane::client
