#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/pen_tracker.hpp"
#include "linux/x11_connection.hpp"

// A pen on an X server: the tablet devices the server knows (a pointer device with a pressure
// axis), read through the X Input extension 2 on a window of this program. A connection of its
// own receives the pen's events beside the window's toolkit, which sees them as pointer input
// too: X gives no way to take them from it.
namespace corvane::platform::x11 {

class PenReader {
public:
    // The pens of the server named by `display` (DISPLAY when empty) over `window`; an error when
    // the server has no input extension 2 or no device with a pressure axis.
    static Result<std::unique_ptr<PenReader>> open(std::string_view display, unsigned long window);
    ~PenReader();
    PenReader(const PenReader&) = delete;
    PenReader& operator=(const PenReader&) = delete;

    // The readings the server reported since the last call, oldest first; never waits.
    std::vector<PenReading> poll();

    struct Device;

private:
    PenReader(std::unique_ptr<Connection> connection, int opcode, std::vector<Device> devices);

    std::unique_ptr<Connection> connection_;
    int opcode_;
    std::vector<Device> devices_;
};

}  // namespace corvane::platform::x11
