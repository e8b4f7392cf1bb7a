#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace corvane::test {

// A small X client that sees what input arrives on a test's X server: an invisible window over
// the whole screen that has the keyboard focus and takes key, button and motion events, and the
// server's own view of which keys and buttons are down and where the pointer is.
class XInputRecorder {
public:
    struct Event {
        enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
        Kind kind = Kind::KeyDown;
        unsigned detail = 0;  // the keycode or the button; 0 for motion
        int x = 0;            // root coordinates of the pointer
        int y = 0;
        bool sent = false;    // another client sent it (XSendEvent) rather than the server

        friend bool operator==(const Event&, const Event&) = default;
    };

    // Null with `why` set when the server cannot be reached.
    static std::unique_ptr<XInputRecorder> open(const std::string& display, std::string& why);
    ~XInputRecorder();
    XInputRecorder(const XInputRecorder&) = delete;
    XInputRecorder& operator=(const XInputRecorder&) = delete;

    // Every event that arrived since the last call, in order. Everything the server carried out
    // before this call has arrived by then.
    std::vector<Event> take(bool with_motion = false);

    // Keycodes the server holds down now.
    std::vector<unsigned> keys_down();
    // The buttons held now, as the bits of X's button masks (Button1Mask 0x100 and so on).
    unsigned button_mask();
    struct Point {
        int x = 0;
        int y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    Point pointer();
    void warp_pointer(int x, int y);

    // The keysym of a keycode at its first level, as the server maps it now; 0 for none.
    std::uint32_t keysym_of(unsigned keycode);
    // The first keycode carrying the keysym, 0 for none.
    unsigned keycode_of(std::uint32_t keysym);

private:
    XInputRecorder(::_XDisplay* display, unsigned long window) : display_(display), window_(window) {}

    ::_XDisplay* display_;
    unsigned long window_;
};

}  // namespace corvane::test
