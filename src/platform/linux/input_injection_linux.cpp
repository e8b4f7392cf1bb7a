#include "linux/input_injection_linux.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "corvane/base/log.hpp"
#include "linux/scan_code_keys.hpp"
#include "linux/x11_connection.hpp"
#include "linux/x11_unicode_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace corvane::platform {
namespace {

// X's pointer buttons: 1 left, 2 middle, 3 right, 4 and 5 the wheel up and down, 6 and 7 the
// wheel left and right, 8 back, 9 forward.
constexpr unsigned kButtonLeft = 1;
constexpr unsigned kButtonMiddle = 2;
constexpr unsigned kButtonRight = 3;
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;
constexpr unsigned kButtonBack = 8;
constexpr unsigned kButtonForward = 9;

// The most notches one record turns: a few screens' worth. Each notch is a press and a release
// sent one after the other, and a client's scroll can add up to the whole 32-bit range (17.9
// million notches), which would hold the injector's thread for minutes.
constexpr std::int64_t kMostNotches = 100;

bool is_high_surrogate(std::uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

std::vector<std::uint32_t> scan_code_keycodes() {
    std::vector<std::uint32_t> keycodes;
    for (std::uint32_t code = 0x01; code <= 0x58; ++code) keycodes.push_back(code + kX11KeycodeOffset);
    for (const auto& key : irregular_scan_code_keys()) keycodes.push_back(key.evdev + kX11KeycodeOffset);
    return keycodes;
}

// A normalised coordinate (0 to 65535 across the box) in desktop pixels.
std::int32_t from_normalised(std::int32_t value, std::int32_t origin, std::int32_t size) {
    const double span = std::max(size - 1, 1);
    const double offset = std::round(static_cast<double>(value) * span / 65535.0);
    return origin + static_cast<std::int32_t>(std::clamp(offset, 0.0, static_cast<double>(std::max(size - 1, 0))));
}

// The XTest connection the input goes through; none, with the reason logged unless `quiet`.
std::unique_ptr<x11::Connection> open_xtest_connection(bool quiet) {
    auto connection = x11::Connection::open();
    if (!connection) {
        if (!quiet) log::warn("corvane::input", "input: no X server to inject into ({})", connection.error());
        return nullptr;
    }
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension((*connection)->get(), &event_base, &error_base, &major, &minor)) {
        if (!quiet) {
            log::warn("corvane::input", "input: the X server {} has no XTest extension to inject with",
                      (*connection)->name());
        }
        return nullptr;
    }
    return std::move(*connection);
}

class X11InputInjection final : public InputInjection {
public:
    // A keycode lent to a character stays its for `key_read_time` after its last use: a program
    // reading as events come looks the press up well within it, through its keymap as the notice
    // of the mapping left it. Text with more different characters than spare keycodes waits this
    // long in turns.
    explicit X11InputInjection(std::chrono::milliseconds key_read_time) : key_read_time_(key_read_time) {
        const std::lock_guard lock(mutex_);
        connect();
    }

    InputSendOutcome send_inputs(std::span<const InputRecord> records) override {
        const std::lock_guard lock(mutex_);
        // A server that went away unnoticed since the last batch (it restarted meanwhile) shows
        // only under this one: none of it reached the server there is now, which is sent it again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connect()) break;
            typing_ = Typing{.characters = typed_characters(records)};
            for (const auto& record : records) {
                if (const auto* key = std::get_if<KeyboardInput>(&record)) {
                    send_key(*key);
                } else {
                    send_mouse(std::get<MouseInput>(record));
                }
            }
            settle();
            if (!connection_->lost()) return {.taken = records.size(), .error = 0};
        }
        // The server went away on the way: what it took is gone with it.
        return {.taken = 0, .error = ENOTCONN};
    }

    std::optional<ScreenPoint> cursor_position() override {
        const std::lock_guard lock(mutex_);
        // Asked again of a server that came after one that went away unnoticed, as input is.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!connect()) return std::nullopt;
            if (const auto place = connection_->pointer_position()) return ScreenPoint{place->first, place->second};
            if (!connection_->lost()) return std::nullopt;
        }
        return std::nullopt;
    }

    VirtualScreen virtual_screen() override {
        const std::lock_guard lock(mutex_);
        if (!connect()) return {};
        return monitor_box(true);
    }

    std::optional<ScreenRect> cursor_clip() override { return std::nullopt; }
    std::optional<bool> cursor_showing() override { return true; }
    void release_cursor_clip() override {}

private:
    ::Display* display() const { return connection_->get(); }

    // Whether a connection is open to inject through; called with the lock held. A server that
    // went away leaves its connection dead (and unusable on any other thread than the one that
    // saw it go): it is dropped, and a new one opened to whatever server DISPLAY names now, as
    // when the desktop's X server restarts. What the old server was lent is gone with it.
    bool connect() {
        if (connection_ && connection_->lost()) {
            connection_.reset();
            unicode_keys_ = {};
            typing_ = {};
            high_surrogate_ = 0;
            pair_character_.reset();
            log::warn("corvane::input", "input: the X server went away; input goes to the next one that comes");
        }
        if (connection_) return true;
        // Said once until a connection is made: every event of a session would say it again.
        connection_ = open_xtest_connection(unreachable_said_);
        if (!connection_) {
            unreachable_said_ = true;
            return false;
        }
        unicode_keys_ = x11::UnicodeKeys::find_spare(connection_->get(), scan_code_keycodes());
        unreachable_said_ = false;
        return true;
    }

    void send_key(const KeyboardInput& key) {
        const bool press = (key.flags & KeyboardInput::kKeyUp) == 0;
        if (key.flags & KeyboardInput::kUnicode) {
            send_unit(key.scan_code, press);
            return;
        }
        const auto evdev = evdev_code(key.scan_code, (key.flags & KeyboardInput::kExtendedKey) != 0);
        if (!evdev) return;
        XTestFakeKeyEvent(display(), *evdev + kX11KeycodeOffset, press ? True : False, CurrentTime);
    }

    // Windows takes a character beyond the BMP as two units, each pressed and released; X takes
    // the whole character on one key, pressed with the low unit and released with it. Gives the
    // character a unit's press or release stands for, none for a high surrogate and a low one
    // without its pair; `high` and `pair` carry the surrogate state from unit to unit (`high` is 0
    // with no high surrogate pressed: none is 0).
    static std::optional<char32_t> unit_character(std::uint16_t unit, bool press, std::uint16_t& high,
                                                  std::optional<char32_t>& pair) {
        if (is_high_surrogate(unit)) {
            if (press) high = unit;
            return std::nullopt;
        }
        if (!is_low_surrogate(unit)) return unit;
        if (press) {
            if (high == 0) return std::nullopt;
            pair = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (static_cast<char32_t>(unit) - 0xDC00);
            high = 0;
        }
        const auto character = pair;
        if (!press) pair.reset();
        return character;
    }

    // The characters the records press, in order: the ones to map before typing.
    std::vector<char32_t> typed_characters(std::span<const InputRecord> records) const {
        std::vector<char32_t> characters;
        auto high = high_surrogate_;
        auto pair = pair_character_;
        for (const auto& record : records) {
            const auto* key = std::get_if<KeyboardInput>(&record);
            if (!key || (key->flags & KeyboardInput::kUnicode) == 0) continue;
            const bool press = (key->flags & KeyboardInput::kKeyUp) == 0;
            const auto character = unit_character(key->scan_code, press, high, pair);
            if (character && press) characters.push_back(*character);
        }
        return characters;
    }

    void send_unit(std::uint16_t unit, bool press) {
        const auto character = unit_character(unit, press, high_surrogate_, pair_character_);
        if (!character) return;
        if (press) {
            const std::size_t index = typing_.next++;
            if (!lend_keys_up_to(index)) return;
        }
        const auto keycode = unicode_keys_.keycode_of(*character);
        // A release goes only with its press: a press that could not be typed has none.
        if (!keycode || (!press && !unicode_keys_.held(*keycode))) return;
        XTestFakeKeyEvent(display(), *keycode, press ? True : False, CurrentTime);
        const auto now = x11::UnicodeKeys::Clock::now();
        if (press) {
            unicode_keys_.pressed(*keycode, now);
        } else {
            unicode_keys_.released(*keycode, now);
        }
    }

    // Makes sure the batch's character at `index` has its keycode, lending keycodes to it and to
    // as many of the characters after it as can have one now. When none is free, the presses
    // sent so far go out and the keycodes are given time to be read, then lent again. False when
    // the character cannot be typed.
    bool lend_keys_up_to(std::size_t index) {
        if (typing_.refused || index >= typing_.characters.size()) return false;
        if (index < typing_.ready) return true;
        const auto rest_of_batch = std::span(typing_.characters).subspan(index);
        for (;;) {
            const auto lending =
                unicode_keys_.lend(display(), rest_of_batch, x11::UnicodeKeys::Clock::now(), key_read_time_);
            if (lending.refused) {
                typing_.refused = true;
                return false;
            }
            if (lending.ready > 0) {
                typing_.ready = index + lending.ready;
                return true;
            }
            const auto rested = unicode_keys_.next_rested(x11::UnicodeKeys::Clock::now(), key_read_time_);
            if (!rested) return false;
            XSync(display(), False);
            std::this_thread::sleep_until(*rested);
        }
    }

    void send_mouse(const MouseInput& mouse) {
        if (mouse.flags & MouseInput::kMove) move(mouse);
        const auto button = [&](std::uint32_t flag, unsigned number, bool press) {
            if (mouse.flags & flag) XTestFakeButtonEvent(display(), number, press ? True : False, CurrentTime);
        };
        button(MouseInput::kLeftDown, kButtonLeft, true);
        button(MouseInput::kLeftUp, kButtonLeft, false);
        button(MouseInput::kRightDown, kButtonRight, true);
        button(MouseInput::kRightUp, kButtonRight, false);
        button(MouseInput::kMiddleDown, kButtonMiddle, true);
        button(MouseInput::kMiddleUp, kButtonMiddle, false);
        const unsigned extra = mouse.mouse_data == MouseInput::kXButton1   ? kButtonBack
                               : mouse.mouse_data == MouseInput::kXButton2 ? kButtonForward
                                                                            : 0;
        if (extra != 0) {
            button(MouseInput::kXDown, extra, true);
            button(MouseInput::kXUp, extra, false);
        }
        if (mouse.flags & MouseInput::kWheel) turn_wheel(vertical_rest_, mouse.mouse_data, kWheelUp, kWheelDown);
        if (mouse.flags & MouseInput::kHorizontalWheel) {
            turn_wheel(horizontal_rest_, mouse.mouse_data, kWheelRight, kWheelLeft);
        }
    }

    void move(const MouseInput& mouse) {
        if (!(mouse.flags & MouseInput::kAbsolute)) {
            XTestFakeRelativeMotionEvent(display(), mouse.dx, mouse.dy, CurrentTime);
            return;
        }
        const auto box = monitor_box((mouse.flags & MouseInput::kVirtualDesk) != 0);
        XTestFakeMotionEvent(display(), -1, from_normalised(mouse.dx, box.x, box.width),
                             from_normalised(mouse.dy, box.y, box.height), CurrentTime);
    }

    // X's wheel turns in whole notches (a press and release of a wheel button each); finer
    // amounts wait until they add up to a notch.
    void turn_wheel(std::int32_t& rest, std::int32_t amount, unsigned positive, unsigned negative) {
        // In 64 bits: the rest and the amount together may pass the 32-bit range.
        const std::int64_t total = std::int64_t{rest} + amount;
        const std::int64_t notches = total / MouseInput::kWheelDelta;
        rest = static_cast<std::int32_t>(total - notches * MouseInput::kWheelDelta);
        const std::int64_t turned = std::clamp(notches, -kMostNotches, kMostNotches);
        if (turned != notches && !cut_said_) {
            cut_said_ = true;
            log::warn("corvane::input",
                      "input: a wheel turn of {} notches is cut to {}; such cuts are not logged again", notches, turned);
        }
        const unsigned button = turned > 0 ? positive : negative;
        for (std::int64_t i = 0; i < std::abs(turned); ++i) {
            XTestFakeButtonEvent(display(), button, True, CurrentTime);
            XTestFakeButtonEvent(display(), button, False, CurrentTime);
        }
    }

    // The box around the RandR monitors (the virtual screen), or the primary monitor alone; the
    // whole root window when no monitor is defined.
    VirtualScreen monitor_box(bool every_monitor) {
        ::Display* d = display();
        VirtualScreen box{0, 0, DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(d, connection_->root(), True, &count);
        if (!monitors) return box;
        std::vector<XRRMonitorInfo> chosen;
        for (int i = 0; i < count; ++i) {
            if (every_monitor || monitors[i].primary) chosen.push_back(monitors[i]);
        }
        if (chosen.empty() && count > 0) chosen.push_back(monitors[0]);
        XRRFreeMonitors(monitors);
        if (chosen.empty()) return box;
        std::int32_t left = chosen[0].x;
        std::int32_t top = chosen[0].y;
        std::int32_t right = chosen[0].x + chosen[0].width;
        std::int32_t bottom = chosen[0].y + chosen[0].height;
        for (const auto& monitor : chosen) {
            left = std::min(left, monitor.x);
            top = std::min(top, monitor.y);
            right = std::max(right, monitor.x + monitor.width);
            bottom = std::max(bottom, monitor.y + monitor.height);
        }
        return {left, top, right - left, bottom - top};
    }

    // Waits until the server has carried out every request, so the input has landed when the
    // call returns, and drops the events this connection collects (the mapping notices its own
    // keyboard changes cause), which nobody reads.
    void settle() {
        XSync(display(), False);
        while (XPending(display()) > 0) {
            XEvent event;
            XNextEvent(display(), &event);
        }
    }

    // The characters a batch types and how far keycodes are lent for them.
    struct Typing {
        std::vector<char32_t> characters;
        std::size_t next = 0;   // the next character to be pressed
        std::size_t ready = 0;  // the characters before this one have their keycodes
        bool refused = false;   // the server refused a mapping: the batch's text is not typed
    };

    std::mutex mutex_;  // one batch at a time, from the injector thread and the callers' threads
    std::unique_ptr<x11::Connection> connection_;  // none while no server can be reached
    bool unreachable_said_ = false;
    const std::chrono::milliseconds key_read_time_;
    x11::UnicodeKeys unicode_keys_;
    Typing typing_;
    std::uint16_t high_surrogate_ = 0;  // 0: none pressed
    std::optional<char32_t> pair_character_;
    std::int32_t vertical_rest_ = 0;
    std::int32_t horizontal_rest_ = 0;
    bool cut_said_ = false;  // a turn cut to the most notches has been logged
};

}  // namespace

std::unique_ptr<InputInjection> open_x11_input_injection(std::chrono::milliseconds key_read_time) {
    return std::make_unique<X11InputInjection>(key_read_time);
}

std::unique_ptr<InputInjection> open_input_injection() { return open_x11_input_injection(kTypedKeyReadTime); }

}  // namespace corvane::platform
