#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "corvane/base/error.hpp"
#include "corvane/platform/keyboard_grab.hpp"

// The window's keyboard hook: the thread "corvane-keys" holds the platform's keyboard grab while
// a session runs, and the hook procedure decides for every key it sees whether the key goes on
// to this computer or is swallowed and handed to the window (and from there to the host): the
// Windows keys always while the session has the input, every key while system shortcuts go to
// the host, and the release of every key whose press was swallowed.
namespace corvane::client {

// Takes a swallowed key: its USB HID usage and whether it went down. Called on "corvane-keys";
// it must not block.
using HookKeyCallback = std::function<void(std::uint16_t usage, bool down)>;

// The hook's record, shared by the handle (the window's thread) and the procedure.
struct HookRecord {
    explicit HookRecord(HookKeyCallback key_callback) : callback(std::move(key_callback)) {}

    const HookKeyCallback callback;
    // Guards `swallowed`: which keys, by virtual-key code, had their press swallowed. Slot 255
    // is the extra left Ctrl that comes with AltGr.
    std::mutex mutex;
    std::array<bool, 256> swallowed{};
    // Written by the handle alone, read by the procedure under the mutex.
    std::atomic<bool> active{false};
    std::atomic<bool> take_system_keys{true};
};

// Where the procedure finds the record: at most one per process. A hook shares the slot it was
// started on, so that ending the hook never reaches a slot that has gone.
struct HookSlot {
    std::shared_mutex mutex;
    std::shared_ptr<HookRecord> record;
};

const std::shared_ptr<HookSlot>& process_hook_slot();

// Installs the grab on the calling thread (the platform's, or a test's scripted one).
using GrabInstaller = std::function<Result<std::shared_ptr<platform::KeyboardGrab>>()>;

// The grab as its thread installed it; empty until then. The ending side finds it here to tell
// the thread to quit.
class GrabCell {
public:
    void set(std::shared_ptr<platform::KeyboardGrab> grab);
    std::shared_ptr<platform::KeyboardGrab> get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<platform::KeyboardGrab> grab_;
};

// A running hook. Dropping it ends the hook: keys pass again at once, the slot empties and the
// thread is told to quit and joined.
class KeyboardHook {
public:
    KeyboardHook(std::shared_ptr<HookRecord> record, std::shared_ptr<GrabCell> cell, std::thread thread,
                 std::shared_ptr<HookSlot> slot);
    KeyboardHook(KeyboardHook&& other) noexcept;
    KeyboardHook& operator=(KeyboardHook&&) = delete;
    ~KeyboardHook();

    // Whether the hook may swallow keys (the session view gives its input to the host).
    void set_active(bool on);
    bool is_active() const;
    // Whether every key is swallowed, not only the Windows keys.
    void set_take_system_keys(bool on);

private:
    void update_scope();

    std::shared_ptr<HookRecord> record_;
    std::shared_ptr<GrabCell> cell_;
    std::thread thread_;
    std::shared_ptr<HookSlot> slot_;
};

// Starts "corvane-keys" and waits until it says whether the grab was installed. Fails with "the
// keyboard is already taken by this program" while another hook runs, "no thread for the
// keyboard hook: {}", the grab's own refusal, or "the keyboard hook's thread ended"; nothing
// stays installed then.
Result<KeyboardHook> start_keyboard_hook(HookKeyCallback callback,
                                         GrabInstaller install = platform::install_keyboard_grab,
                                         std::shared_ptr<HookSlot> slot = process_hook_slot());

// The decision for one key event, with its side effects: the swallowed-key flags and the
// callback for a swallowed key.
platform::KeyVerdict keyboard_hook_proc(const platform::GrabbedKey& key, HookSlot& slot = *process_hook_slot());

// The session view's fields the system-shortcuts switch uses.
struct SystemKeysView {
    std::optional<KeyboardHook> keyboard_hook{};
    bool system_keys = false;
};

// What the switch reaches of the window.
struct SystemKeysPorts {
    // The callback a new hook gets: it hands the key to the window's events (hook_key_feed).
    HookKeyCallback key_feed;
    std::function<void(std::string)> show_notice;
    GrabInstaller install = platform::install_keyboard_grab;
    std::shared_ptr<HookSlot> slot = process_hook_slot();
};

// Starts the view's hook when it has none; whether it has one afterwards.
bool ensure_keyboard_hook(SystemKeysView& view, const SystemKeysPorts& ports);
// The system-shortcuts switch.
void set_system_keys(SystemKeysView& view, bool on, const SystemKeysPorts& ports);

}  // namespace corvane::client
