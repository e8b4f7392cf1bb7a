#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "corvane/base/error.hpp"

// Keys taken from the desktop before any window sees them, so that a session can hand keys the
// system keeps for itself (the Windows keys, Alt+Tab) to a host. The grab reports each key event
// it sees to one decision function on its own thread and then either passes the event on to
// where it was going or swallows it, as the function says.
//
// Windows: a low-level keyboard hook (WH_KEYBOARD_LL) on the thread that installs it, which sees
// every key of the desktop whatever the scope; the thread's message loop runs it. Linux: grabs on
// the X server DISPLAY names, on a connection of the grab's own: passive grabs of the two Super
// keys for WindowsKeys, the whole keyboard for AllKeys, and the whole keyboard for as long as a
// swallowed key is held, so that its release is taken as well. X does not say whether a key was
// typed or sent by a program, so every key counts as typed there; an event passed on while the
// keyboard is grabbed reaches the focused window as a sent event.
namespace corvane::platform {

// One key event as the grab saw it: the Windows virtual-key code, the PC set-1 scan code without
// its E0 prefix and that prefix as `extended`, whether a program sent it rather than a keyboard,
// and whether the key went down (else up).
struct GrabbedKey {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    bool extended = false;
    bool injected = false;
    bool down = false;

    friend bool operator==(const GrabbedKey&, const GrabbedKey&) = default;
};

enum class KeyVerdict : std::uint8_t { Pass, Swallow };

// Which keys the grab must see: none, the two Windows keys, or every key. A grab may see more
// than it is asked to (a Windows hook always sees every key); the decision function is what
// swallows.
enum class GrabScope : std::uint8_t { Nothing, WindowsKeys, AllKeys };

using KeyDecision = std::function<KeyVerdict(const GrabbedKey&)>;

class KeyboardGrab {
public:
    virtual ~KeyboardGrab() = default;
    // Runs on the thread that installed the grab until quit(): hands every key event the grab
    // sees to `decide` and carries out its verdict. Returns once it has let go of the keyboard.
    virtual void run(const KeyDecision& decide) = 0;
    // From any thread. Returns once the grab has the new scope (a swallowed key that is still
    // held keeps the keyboard taken until its release); from the grab's own thread it returns at
    // once and the scope follows after the event in hand.
    virtual void set_scope(GrabScope scope) = 0;
    // From any thread: run() returns soon after, also when it has not started yet.
    virtual void quit() = 0;
};

// Installs a grab of nothing on the calling thread; fails with why the system refused it
// (Linux: "the X server refused the keyboard grab: {}").
Result<std::shared_ptr<KeyboardGrab>> install_keyboard_grab();

}  // namespace corvane::platform
