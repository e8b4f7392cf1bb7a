#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace corvane::test {

// An X client of the test's own that draws on the root window of a server (a test's Xvfb) and
// moves its pointer, for tests that read the screen back.
class XDrawing {
public:
    // A client of the server `display` (":N"), or a null pointer when it cannot connect.
    static std::unique_ptr<XDrawing> open(const std::string& display);
    ~XDrawing();
    XDrawing(const XDrawing&) = delete;
    XDrawing& operator=(const XDrawing&) = delete;

    // Fills a rectangle of the root window in a 24-bit colour; returns once the server drew it.
    void fill(int x, int y, int width, int height, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
    // Moves the pointer to a place on the screen; returns once the server moved it.
    void move_pointer(int x, int y);

private:
    explicit XDrawing(::_XDisplay* display) : display_(display) {}

    ::_XDisplay* display_;
};

}  // namespace corvane::test
