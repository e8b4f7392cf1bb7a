#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

struct _XDisplay;

namespace corvane::test {

// Keys typed on a test's X server through XTest, by keycode (an evdev code plus 8 on Xvfb), each
// carried out by the server before the call returns. It can also hold grabs of its own, as another
// program on the desktop would.
class XKeyboard {
public:
    // Keycodes of Xvfb's keyboard.
    static constexpr unsigned kLeftCtrl = 37;
    static constexpr unsigned kA = 38;
    static constexpr unsigned kC = 54;
    static constexpr unsigned kV = 55;
    static constexpr unsigned kB = 56;
    static constexpr unsigned kLeftAlt = 64;
    static constexpr unsigned kTab = 23;
    static constexpr unsigned kRightAlt = 108;
    static constexpr unsigned kPause = 127;
    static constexpr unsigned kLeftSuper = 133;
    static constexpr unsigned kRightSuper = 134;

    // Null with `why` set when the server cannot be reached.
    static std::unique_ptr<XKeyboard> open(const std::string& display, std::string& why);
    ~XKeyboard();
    XKeyboard(const XKeyboard&) = delete;
    XKeyboard& operator=(const XKeyboard&) = delete;

    void press(unsigned keycode);
    void release(unsigned keycode);
    void tap(unsigned keycode) {
        press(keycode);
        release(keycode);
    }

    // Whether the server repeats the key while it is held (it does for most keys, after 660 ms
    // on Xvfb); for every client of the server.
    void set_repeat(unsigned keycode, bool repeats);

    // The server's auto-repeat: how long a key is held before it repeats, and how often it
    // repeats then.
    struct Repeat {
        std::chrono::milliseconds delay;
        std::chrono::milliseconds interval;
    };
    Repeat repeat_timing();

    // The first keycode that carries the keysym, 0 for none.
    unsigned keycode_of(unsigned long keysym);

    // Types ASCII text as a person does on the server's keyboard layout as it was when this
    // keyboard opened: each character on the key that carries it, with Shift for the key's second
    // level and AltGr (the right Alt key) for its third, each key in a moment of its own (a few
    // keys a second, so that a window sees each in its own frame). False when a character is on
    // no key.
    bool type_on_layout(std::string_view text);

    // The pointer through XTest too: moved to root coordinates, a button (1 primary, 4 and 5 the
    // wheel's notches) pressed and released.
    void move_pointer(int x, int y);
    void press_button(unsigned button);
    void release_button(unsigned button);
    void click(unsigned button) {
        press_button(button);
        release_button(button);
    }

    // The whole keyboard, actively: whether the server granted it.
    bool grab_keyboard();
    // A passive grab of a key with any modifiers on the root window: whether the server took it.
    bool grab_key(unsigned keycode);

private:
    explicit XKeyboard(::_XDisplay* display) : display_(display) {}

    ::_XDisplay* display_;
};

}  // namespace corvane::test
