#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/pen_tracker.hpp"
#include "corvane/platform/pixel_rect.hpp"

// A pen on the window: the readings of a pen over the picture, for the host.
//
// Windows: the window's pointer messages of the pen. Linux: the tablets the X server knows, read
// through the X Input extension 2 on the window; a server without one (Xvfb) has no pen. Either
// way the picture's rectangle decides which strokes are the host's (`PenTracker`).
namespace corvane::platform {

// Where a window's pen readings come from.
class PenSource {
public:
    virtual ~PenSource() = default;
    // The readings since the last call, oldest first, in the window's client pixels; never waits.
    virtual std::vector<PenReading> poll() = 0;
};

using PenSourceOpener = std::function<Result<std::unique_ptr<PenSource>>(std::uintptr_t window)>;

// The system's pen over a window (its native handle), or why it has none. CORVANE_TEST_PEN names
// a pen script to read instead (`scripted_pen_source`), for tests of the whole program.
Result<std::unique_ptr<PenSource>> open_pen_source(std::uintptr_t window);

// Readings written into a text file as they come, one a line (only whole lines count):
//   x y pressure tilt_x tilt_y rotation [range] [contact] [eraser] [barrel]
// with the pressure 0 to 1, or "-" for a pen that reports none. Each poll reads the lines added
// since the last one; a line that does not read is skipped.
std::unique_ptr<PenSource> scripted_pen_source(std::filesystem::path script);

// One reading of a pen script line; none when it does not read.
std::optional<PenReading> read_pen_script_line(std::string_view line);

// A window's pen and its tracker: installed on the first window it is attached to and moved to
// another when the window changes.
class PenAttachment {
public:
    explicit PenAttachment(PenSourceOpener open) : open_(std::move(open)) {}

    // The readings since the last call are decided against the rectangle of that call (the one
    // the window showed while they came); then `picture` is kept for the next ones and the
    // inputs gathered are handed back, oldest first.
    std::vector<PenInput> attach(std::uintptr_t window, std::optional<PixelRect> picture);

private:
    PenSourceOpener open_;
    std::optional<std::uintptr_t> window_{};
    std::unique_ptr<PenSource> source_{};
    PenTracker tracker_{};
};

// The window thread's pen attachment (`PenAttachment` on `open_pen_source`): tells it where the
// picture is (none: no new stroke is the host's) and gives the inputs gathered since the last call.
std::vector<PenInput> attach_pen(std::uintptr_t window, std::optional<PixelRect> picture);

}  // namespace corvane::platform
