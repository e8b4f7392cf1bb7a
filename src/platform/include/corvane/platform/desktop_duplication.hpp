#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include "corvane/base/error.hpp"
#include "corvane/platform/graphics_texture.hpp"

// The desktop of one display as a stream of images, in the shape of DXGI's output duplication:
// the capture waits for the next image (or pointer change) with a time-out, keeps a copy of the
// image at once and lets go of the frame. On Linux it is an X server's screen area (a RandR
// monitor), read with MIT-SHM when XDamage reports a change in it.
namespace corvane::platform {

// One wait's result.
struct DuplicatedFrame {
    // When the desktop image was presented, on the monotonic clock; none when nothing but the
    // pointer changed.
    std::optional<std::chrono::steady_clock::time_point> present_time;
    // The pointer moved, changed its shape or came or went since the last frame.
    bool pointer_updated = false;
    // The pointer is shown over this display.
    bool pointer_visible = false;
    // The new desktop image (Bgra8, or Rgba16Float from an HDR duplication) whenever
    // `present_time` is set, except from `wait_for_change`, which may leave it unread; it stays
    // valid until `release_frame`.
    std::shared_ptr<const GraphicsTexture> image;
};

enum class AcquireStatus : std::uint8_t {
    WaitTimeout,  // nothing new within the time-out
    AccessLost,  // the duplication ended (mode change, display gone): set it up again
    Failed,
};

struct AcquireFailure {
    AcquireStatus status = AcquireStatus::Failed;
    Error reason{"the duplication failed"};
};

class DesktopDuplication {
public:
    virtual ~DesktopDuplication() = default;

    // Waits up to `timeout` (0: only looks) for a new desktop image or a pointer change. The first
    // wait after the duplication started gives the current image at once.
    virtual std::expected<DuplicatedFrame, AcquireFailure> acquire_next_frame(std::chrono::milliseconds timeout) = 0;
    // Lets go of the frame the last successful wait gave.
    virtual void release_frame() = 0;

    // Waits as `acquire_next_frame` does, but a duplication that reads the screen only when asked
    // (`reads_on_demand`) leaves a new image unread: the frame has its `present_time` and no
    // image, and the next `acquire_next_frame` reads the screen as it is then, however many
    // changes came meanwhile. Others read the image at once, as `acquire_next_frame` does.
    virtual std::expected<DuplicatedFrame, AcquireFailure> wait_for_change(std::chrono::milliseconds timeout) {
        return acquire_next_frame(timeout);
    }
    // The screen is read only by `acquire_next_frame`, and the image it gives stays as it is until
    // the next call: a capture may read it in place instead of copying it.
    virtual bool reads_on_demand() const { return false; }
};

// A duplication that did not start: `unsupported` when the output has no duplication of the kind
// asked for at all (an older system), else the duplication's own refusal.
struct DuplicationFailure {
    bool unsupported = false;
    Error reason{"no duplication"};
};

}  // namespace corvane::platform
