#include "corvane/platform/keyboard_grab.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <string>

#include "corvane/base/log.hpp"
#include "linux/grab_key_codes.hpp"
#include "linux/keys_down_elsewhere.hpp"
#include "linux/scan_code_keys.hpp"
#include "linux/window_keys.hpp"
#include "linux/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace corvane::platform {
namespace {

constexpr std::string_view kKeyboardLog = "corvane_client::app";
// A grab the server refused (another program holds the keyboard, say) is asked for again this
// often while it is wanted.
constexpr int kRetryMilliseconds = 1000;
// A scope change waits at most this long for the grab's thread to carry it out.
constexpr std::chrono::seconds kMostScopeWait{2};

Error refused(Error cause) { return std::move(cause).context("the X server refused the keyboard grab"); }

std::string grab_status_text(int status) {
    switch (status) {
        case AlreadyGrabbed: return "another program has grabbed the keyboard";
        case GrabFrozen: return "the keyboard is frozen by another program's grab";
        case GrabNotViewable: return "the root window is not viewable";
        case GrabInvalidTime: return "the grab's time is out of date";
        default: return "status " + std::to_string(status);
    }
}

// The keycodes of the two Windows keys, whatever the keymap puts on them.
std::array<unsigned, 2> windows_keycodes() {
    return {*evdev_code(0x5B, true) + kX11KeycodeOffset, *evdev_code(0x5C, true) + kX11KeycodeOffset};
}

bool is_windows_key(unsigned keycode) {
    const auto keys = windows_keycodes();
    return keycode == keys[0] || keycode == keys[1];
}

class X11KeyboardGrab final : public KeyboardGrab {
public:
    X11KeyboardGrab(std::unique_ptr<x11::Connection> connection, int wake)
        : connection_(std::move(connection)), wake_(wake) {}

    ~X11KeyboardGrab() override { ::close(wake_); }

    void run(const KeyDecision& decide) override {
        ::Display* display = connection_->get();
        runner_.store(std::this_thread::get_id());
        while (!quit_.load()) {
            const std::uint64_t asked = requested_.load();
            const bool had_keyboard = keyboard_grabbed_;
            const bool complete = apply_scope();
            // A synchronous grab holds the keyboard from the start: the first key may come.
            if (!had_keyboard && keyboard_grabbed_) XAllowEvents(display, SyncKeyboard, CurrentTime);
            // The server has the grabs before a waiting set_scope returns.
            XSync(display, False);
            mark_applied(asked);
            pollfd ready[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake_, POLLIN, 0}};
            // XPending below reads what arrived; nothing may move events into Xlib's queue
            // between it and the poll, or the poll would sleep on events already read.
            if (XPending(display) == 0) ::poll(ready, 2, complete ? -1 : kRetryMilliseconds);
            std::uint64_t count = 0;
            if (ready[1].revents & POLLIN) (void)::read(wake_, &count, sizeof count);
            if (connection_->lost()) {
                log::warn(kKeyboardLog, "keyboard: the X server's connection broke; no key is taken any more");
                break;
            }
            while (!quit_.load() && XPending(display) > 0) {
                XEvent event;
                XNextEvent(display, &event);
                if (event.type == KeyPress || event.type == KeyRelease) handle(event.xkey, decide);
            }
        }
        release_everything();
        mark_applied(std::numeric_limits<std::uint64_t>::max());
    }

    void set_scope(GrabScope scope) override {
        scope_.store(scope);
        const std::uint64_t asked = ++requested_;
        wake();
        // The grab's own thread cannot wait for itself; any other waits until the server has the
        // new grabs, so that the next key is decided under them. A thread that hangs (or never
        // runs) does not hold the caller for longer than the limit.
        if (runner_.load() == std::this_thread::get_id()) return;
        std::unique_lock lock(applied_mutex_);
        applied_changed_.wait_for(lock, kMostScopeWait, [&] { return applied_ >= asked || quit_.load(); });
    }

    void quit() override {
        quit_.store(true);
        wake();
        {
            // A waiter between its look at the flag and its sleep holds the lock: it sees the
            // notification.
            const std::lock_guard lock(applied_mutex_);
        }
        applied_changed_.notify_all();
    }

    // Asks for and gives back the Super keys once, so that a server (or a window manager's grab
    // of them) that refuses them fails the install rather than every later session frame.
    Result<void> probe() {
        if (auto grabbed = grab_windows_keys(); !grabbed) return grabbed;
        ungrab_windows_keys();
        XSync(connection_->get(), False);
        return {};
    }

private:
    void mark_applied(std::uint64_t asked) {
        {
            const std::lock_guard lock(applied_mutex_);
            applied_ = std::max(applied_, asked);
        }
        applied_changed_.notify_all();
    }

    void wake() {
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }

    // Brings the grabs in line with the scope and the held keys; false while a wanted grab was
    // refused (it is asked for again later).
    bool apply_scope() {
        const GrabScope scope = scope_.load();
        bool complete = true;
        const bool want_windows_keys = scope != GrabScope::Nothing;
        if (want_windows_keys != windows_keys_grabbed_) {
            if (want_windows_keys) {
                complete = note(grab_windows_keys()) && complete;
            } else {
                ungrab_windows_keys();
            }
        }
        // A swallowed key keeps the keyboard until its release, which is swallowed too.
        const bool want_keyboard = scope == GrabScope::AllKeys || !held_.empty();
        if (want_keyboard != keyboard_grabbed_) {
            if (want_keyboard) {
                complete = note(grab_keyboard()) && complete;
            } else {
                XUngrabKeyboard(connection_->get(), CurrentTime);
                keyboard_grabbed_ = false;
            }
        }
        if (complete) refusal_logged_ = false;
        return complete;
    }

    bool note(const Result<void>& grabbed) {
        if (grabbed) return true;
        if (!refusal_logged_) log::warn(kKeyboardLog, "keyboard: {}", grabbed.error());
        refusal_logged_ = true;
        return false;
    }

    Result<void> grab_windows_keys() {
        ::Display* display = connection_->get();
        x11::ErrorTrap trap(display);
        // Synchronous for the keyboard: the press that starts the grab waits until it is decided,
        // so a key let through can be replayed to its window as if nothing had grabbed it.
        for (const unsigned keycode : windows_keycodes()) {
            XGrabKey(display, static_cast<int>(keycode), AnyModifier, connection_->root(), False, GrabModeAsync,
                     GrabModeSync);
        }
        if (auto error = trap.error()) {
            for (const unsigned keycode : windows_keycodes()) {
                XUngrabKey(display, static_cast<int>(keycode), AnyModifier, connection_->root());
            }
            return fail(refused(Error(*error).context("the Windows keys are taken")));
        }
        windows_keys_grabbed_ = true;
        return {};
    }

    void ungrab_windows_keys() {
        for (const unsigned keycode : windows_keycodes()) {
            XUngrabKey(connection_->get(), static_cast<int>(keycode), AnyModifier, connection_->root());
        }
        windows_keys_grabbed_ = false;
    }

    // Synchronous: the server hands over one key at a time and holds the next until this one is
    // decided, so keys let through reach their window in the order they were typed, also those
    // that come as the keyboard is given back.
    Result<void> grab_keyboard() {
        ::Display* display = connection_->get();
        const int status = XGrabKeyboard(display, connection_->root(), False, GrabModeAsync, GrabModeSync, CurrentTime);
        if (status != GrabSuccess) return fail(refused(Error(grab_status_text(status))));
        keyboard_grabbed_ = true;
        return {};
    }

    void handle(const XKeyEvent& event, const KeyDecision& decide) {
        ::Display* display = connection_->get();
        const bool down = event.type == KeyPress;
        // Without the whole keyboard, a press of a Windows key reaches this client by starting its
        // passive grab, which holds the keyboard still until the key is decided.
        const bool passive = !keyboard_grabbed_ && down && is_windows_key(event.keycode);
        // The keys the grab takes are the window's, which sees none of them meanwhile: they follow
        // the window's rule for keys held since before it had the focus.
        KeysDownElsewhere::Press press;
        window_keys().step([&](KeysDownElsewhere& rule) {
            if (down) {
                press = rule.take_press(event.keycode);
            } else {
                rule.release(event.keycode);
            }
        });
        for (const unsigned keycode : press.modifiers_first) take_modifier(event, keycode, decide);
        // An auto-repeat of a key held since before is the window's to drop, as it does.
        const KeyVerdict verdict = press.taken ? decide(grabbed_key_of_keycode(event.keycode, down)) : KeyVerdict::Pass;
        if (verdict == KeyVerdict::Swallow) {
            if (down) {
                held_.insert(event.keycode);
                if (!keyboard_grabbed_) (void)note(grab_keyboard());
            } else {
                held_.erase(event.keycode);
            }
            // Without the whole keyboard the passive grab stays until the key's release.
            if (passive && !keyboard_grabbed_) XAllowEvents(display, AsyncKeyboard, CurrentTime);
        } else {
            held_.erase(event.keycode);
            if (passive) {
                XAllowEvents(display, ReplayKeyboard, CurrentTime);
            } else {
                pass_on(event);
            }
        }
        // The last held key's release gives the keyboard back at once when the scope does not
        // want it: keys typed after it go to their windows directly.
        if (!down) (void)apply_scope();
        // Each event the grab delivered holds the keyboard until one allowance; a second would let
        // the next key through before this one's consequences (the keyboard given back) are done.
        if (keyboard_grabbed_) XAllowEvents(display, SyncKeyboard, CurrentTime);
        XFlush(display);
    }

    // A modifier key held since before the window had the focus, which the key in hand is the
    // first to use: it is decided as if it went down just now, and one let through is handed to
    // the window, which then holds it.
    void take_modifier(const XKeyEvent& event, unsigned keycode, const KeyDecision& decide) {
        if (decide(grabbed_key_of_keycode(keycode, true)) == KeyVerdict::Swallow) {
            held_.insert(keycode);
            if (!keyboard_grabbed_) (void)note(grab_keyboard());
            return;
        }
        XKeyEvent press = event;
        press.keycode = keycode;
        pass_on(press);
    }

    // Under a grab of the whole keyboard a key cannot be replayed: it is sent to the focused
    // window instead, as a program hands a key to another.
    void pass_on(const XKeyEvent& event) {
        ::Display* display = connection_->get();
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        if (focus == None) return;
        XEvent sent{};
        sent.xkey = event;
        sent.xkey.send_event = True;
        sent.xkey.window = focus == PointerRoot ? connection_->root() : focus;
        sent.xkey.subwindow = None;
        XSendEvent(display, InputFocus, False, event.type == KeyPress ? KeyPressMask : KeyReleaseMask, &sent);
    }

    // Whatever is still held goes back to the desktop with the keyboard: its release reaches the
    // focused window as the system's own.
    void release_everything() {
        ::Display* display = connection_->get();
        if (keyboard_grabbed_) XUngrabKeyboard(display, CurrentTime);
        keyboard_grabbed_ = false;
        if (windows_keys_grabbed_) ungrab_windows_keys();
        held_.clear();
        XSync(display, False);
    }

    const std::unique_ptr<x11::Connection> connection_;
    const int wake_;
    std::atomic<GrabScope> scope_{GrabScope::Nothing};
    std::atomic<bool> quit_{false};
    std::atomic<std::thread::id> runner_{};
    // Scope changes asked for and those the running thread has carried out.
    std::atomic<std::uint64_t> requested_{0};
    std::mutex applied_mutex_;
    std::condition_variable applied_changed_;
    std::uint64_t applied_ = 0;
    // Used by the grab's own thread only.
    bool windows_keys_grabbed_ = false;
    bool keyboard_grabbed_ = false;
    bool refusal_logged_ = false;
    std::set<unsigned> held_;  // keycodes whose press was swallowed
};

}  // namespace

Result<std::shared_ptr<KeyboardGrab>> install_keyboard_grab() {
    auto connection = x11::Connection::open();
    if (!connection) return fail(refused(std::move(connection.error())));
    // A held key's auto-repeats come as presses alone, as a Windows hook sees them, rather than
    // each after a release of its own: a release is the key let go, for the host and for the
    // rule of keys held since before the window had the focus, whose repeats it drops.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat((*connection)->get(), True, &detectable);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(refused(Error("no wake-up descriptor for the grab's thread")));
    auto grab = std::make_shared<X11KeyboardGrab>(std::move(*connection), wake);
    if (auto probed = grab->probe(); !probed) return fail(std::move(probed.error()));
    return std::shared_ptr<KeyboardGrab>(std::move(grab));
}

}  // namespace corvane::platform
