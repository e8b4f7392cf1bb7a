#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct _XDisplay;

namespace corvane::test {

// A second X client that sets the pointer's shape on a test's server: ARGB shapes made through
// Render and shown on the root window, as a program sets its pointer.
class XCursors {
public:
    // A client of `display` (":N"), or a null pointer when it cannot connect.
    static std::unique_ptr<XCursors> open(const std::string& display);
    ~XCursors();
    XCursors(const XCursors&) = delete;
    XCursors& operator=(const XCursors&) = delete;

    // A shape of Render's premultiplied ARGB32 pixels (top-down rows) and its hot spot; gives
    // the cursor's id.
    unsigned long make(int width, int height, std::vector<std::uint32_t> premultiplied, int hot_x, int hot_y);
    // Shows the shape over the root window and waits until the server has done it.
    void show(unsigned long cursor);
    void move_pointer(int x, int y);

private:
    explicit XCursors(::_XDisplay* display) : display_(display) {}

    ::_XDisplay* display_;
    std::vector<unsigned long> cursors_;
};

}  // namespace corvane::test
