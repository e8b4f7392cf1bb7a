/*
 * Runs the client's pen: it creates and removes the synthetic device, turns pen messages and
 * sample datagrams into frames, and hands these to the device or just logs them when there is
 * none. Messages decide range, contact and tool; samples only move a pen that is in range. The
 * tracker holds the pen's state, sequence numbers and device, and is guarded by `pen_mutex`. Where
 * both locks are needed, `pen_mutex` is taken first and the injector's `mutex` second, so no
 * caller may hold `mutex` on the way in.
 */
#include "desktop/pen_injection.hpp"

#include "corvane/base/log.hpp"
#include "corvane/protocol/pen_recovery.hpp"
#include "desktop/input_numbers.hpp"
#include "desktop/desktop_log.hpp"

namespace corvane::host {
namespace {

// An eraser that touches is both inverted and erasing, while in `hover_pen_flags` it is only
// inverted.
std::uint32_t contact_pen_flags(const protocol::PenState& state) {
    std::uint32_t flags = state.barrel ? kPenFlagBarrel : 0;
    if (state.eraser) flags |= kPenFlagInverted | kPenFlagEraser;
    return flags;
}

std::uint32_t hover_pen_flags(const protocol::PenState& state) {
    std::uint32_t flags = state.barrel ? kPenFlagBarrel : 0;
    if (state.eraser) flags |= kPenFlagInverted;
    return flags;
}

// The pen leaves range where it last was, with its last values.
PenFrame leave_range_frame(const protocol::PenState& state) {
    // An update without the in-range flag is what says that the pen has left.
    return PenFrame{.pointer_flags = kPointerFlagUpdate,
                    .pen_flags = 0,
                    .x = state.x,
                    .y = state.y,
                    .pressure = state.pressure,
                    .tilt_x = state.tilt_x,
                    .tilt_y = state.tilt_y,
                    .twist = state.twist};
}

void remember_pen_sequence(PenTracker& tracker, std::optional<std::uint16_t> index) {
    // Without an index nothing counts as seen, and the 0 is only a filler.
    tracker.recovery = protocol::PenRecovery{.seen = index.has_value(), .last_pen_sequence = index.value_or(0)};
}

std::string pen_description(const protocol::PenState& message) {
    // Range is tested first, so a message out of range reads "gone" even if its contact flag is
    // set.
    const char* where = !message.in_range ? "gone" : message.contact ? "down" : "over";
    return fmt::format("pen {}{}{}", where, message.eraser ? ", eraser" : "", message.barrel ? ", barrel button" : "");
}

}  // namespace

// Any earlier pen is taken down first, also when a new one is wanted, so switching on twice starts
// afresh. The result is true only when a new tracker is in place.
bool set_pen_device(InputInjector& injector, bool on) {
    const std::lock_guard pen_lock(injector.pen_mutex);
    if (auto old = std::exchange(injector.pen, std::nullopt)) {
        // The leaving frame has to go out while the old device still exists, which is until the
        // end of this block.
        if (old->state.in_range) inject_pen_frames(injector, old->device.get(), {leave_range_frame(old->state)});
        // The device goes with the tracker.
    }
    if (!on) return false;
    PenTracker tracker{.created_at = injector.services.now()};
    switch (injector.mode) {
        case InputMode::Inject: {
            auto device = platform::create_synthetic_pen();
            // The old tracker is already gone here, so after a failure `injector.pen` stays empty
            // and later messages and samples do nothing.
            if (!device) {
                log::info(kInputLog, "pen: uinput gave no pen to inject with ({}), so a client's pen stays a pointer",
                          device.error());
                return false;
            }
            tracker.device = std::move(*device);
            break;
        }
        // The tracker is kept without a device, so frames are still worked out, then logged
        // instead of injected.
        case InputMode::DryRun: break;
        case InputMode::MoveOnly: return false;
    }
    injector.pen = std::move(tracker);
    return true;
}

bool apply_pen_state(InputInjector& injector, const protocol::PenState& message) {
    const std::lock_guard pen_lock(injector.pen_mutex);
    if (!injector.pen) return false;
    // Asked only so the modes that inject nothing log the change: a pen without a device
    // injects nothing anyway.
    should_inject(injector, true, pen_description(message));
    // Working out the frames and sending them happen under one hold of `pen_mutex`, so a sample on
    // another thread cannot slip in between.
    const auto frames = pen_state_frames(*injector.pen, message);
    inject_pen_frames(injector, injector.pen->device.get(), frames);
    return true;
}

void handle_pen_sample(InputInjector& injector, std::uint16_t sequence, const protocol::PenSample& sample) {
    inject_pen_sample(injector, protocol::PenDatagram{.sequence = sequence, .sample = sample});
}

void inject_pen_sample(InputInjector& injector, const protocol::PenDatagram& datagram) {
    const std::lock_guard pen_lock(injector.pen_mutex);
    if (!injector.pen) return;
    auto& tracker = *injector.pen;
    // Time is counted from the tracker's creation, and a new pen also starts with a new tracker,
    // so the two always belong together.
    const auto frames = pen_sample_frames(tracker, datagram, injector.services.now() - tracker.created_at);
    if (frames.empty()) return;
    inject_pen_frames(injector, tracker.device.get(), frames);
    // Locked only now, because `inject_pen_frames` takes the same mutex for each frame.
    const std::lock_guard lock(injector.mutex);
    note_pointer_moves(injector, tracker.device != nullptr);
}

// Sends the current state once more without changing the tracker. The frame is always an update,
// never a down, so a pen resting on the surface does not press again. Without a device it does
// nothing, which also keeps repeats out of the log.
void repeat_pen_state(InputInjector& injector) {
    const std::lock_guard pen_lock(injector.pen_mutex);
    if (!injector.pen || !injector.pen->device || !injector.pen->state.in_range) return;
    const auto& state = injector.pen->state;
    const PenFrame frame{
        .pointer_flags = kPointerFlagUpdate | kPointerFlagInRange | (state.contact ? kPointerFlagInContact : 0),
        .pen_flags = state.contact ? contact_pen_flags(state) : hover_pen_flags(state),
        .x = state.x,
        .y = state.y,
        .pressure = state.contact ? state.pressure : std::uint16_t{0},
        .tilt_x = state.tilt_x,
        .tilt_y = state.tilt_y,
        .twist = state.twist,
    };
    inject_pen_frames(injector, injector.pen->device.get(), {frame});
}

std::vector<PenFrame> pen_state_frames(PenTracker& tracker, const protocol::PenState& message) {
    std::vector<PenFrame> frames;
    auto& state = tracker.state;
    if (!message.in_range) {
        // Forgetting the last accepted sample lets the first one after the pen returns be taken
        // whatever its number.
        tracker.last_accepted.reset();
        // The state is reset as a whole, so contact and eraser do not carry over to the next
        // approach. A pen that was already away gives no frame.
        const auto previous = std::exchange(state, protocol::PenState{});
        if (previous.in_range) frames.push_back(leave_range_frame(previous));
        remember_pen_sequence(tracker, message.index);
        return frames;
    }
    remember_pen_sequence(tracker, message.index);
    // Read before the state is overwritten, because the down and up flags below depend on the
    // change from old to new.
    bool was_in_contact = state.in_range && state.contact;
    // Turning the pen over makes it another tool: the old one leaves range first.
    if (state.in_range && state.eraser != message.eraser) {
        frames.push_back(leave_range_frame(state));
        // The new tool has not touched yet. A tip in contact that turns into an eraser in contact
        // gives two frames: the tip leaving range, then the eraser going down.
        was_in_contact = false;
    }
    state = message;
    PenFrame frame{.x = message.x,
                   .y = message.y,
                   .tilt_x = message.tilt_x,
                   .tilt_y = message.tilt_y,
                   .twist = message.twist};
    if (message.contact) {
        // The first touching frame says down and later ones update. On lifting, the first frame
        // says up and still keeps the in-range flag, so the pen goes on hovering; its pressure
        // stays at 0.
        frame.pointer_flags = (was_in_contact ? kPointerFlagUpdate : kPointerFlagDown) | kPointerFlagInContact |
                              kPointerFlagInRange;
        frame.pen_flags = contact_pen_flags(message);
        frame.pressure = message.pressure;
    } else {
        frame.pointer_flags = (was_in_contact ? kPointerFlagUp : kPointerFlagUpdate) | kPointerFlagInRange;
        frame.pen_flags = hover_pen_flags(message);
    }
    frames.push_back(frame);
    return frames;
}

std::vector<PenFrame> pen_sample_frames(PenTracker& tracker, const protocol::PenDatagram& datagram,
                                        Clock::duration time) {
    // Samples only move a pen that a `pen` message has put in range.
    if (!tracker.state.in_range) return {};
    // A datagram with history skips this check and leaves `last_seq` alone; its samples are picked
    // by `recover_pen_samples`.
    if (!datagram.has_history) {
        if (tracker.last_accepted && !protocol::is_newer_sequence(datagram.sequence, tracker.last_seq)) {
            // A stale datagram a second or more after the last one taken is taken after all: the
            // client's counter may have started again. A clock that went backwards counts as soon.
            const auto since = time - *tracker.last_accepted;
            // An older number 400 ms after the last accepted one is dropped; at 1000 ms it is
            // taken and becomes the new `last_seq`.
            if (since < Clock::duration::zero() || since < std::chrono::seconds(1)) return {};
        }
        tracker.last_seq = datagram.sequence;
        // Set only for accepted datagrams, so a run of stale ones cannot keep pushing the
        // one-second limit away.
        tracker.last_accepted = time;
    }
    return pen_pointer_frames(protocol::recover_pen_samples(tracker.recovery, datagram), tracker.state);
}

// Places each frame on the current display, moves the shared pointer position there and injects
// it. A null device means log only, but the position still moves.
void inject_pen_frames(InputInjector& injector, platform::SyntheticPen* device, const std::vector<PenFrame>& frames) {
    const auto screen = device ? injector.services.thread->system().virtual_screen() : platform::VirtualScreen{};
    for (const auto& frame : frames) {
        platform::ScreenPoint point;
        {
            const std::lock_guard lock(injector.mutex);
            auto& state = injector.state;
            const auto& rect = state.display;
            // The fraction is stretched over the display's width: with left 1920 and right 3840,
            // 32768 lands at about 2880. A value of 65535 gives the right edge itself, which is
            // why the result is clamped.
            state.x = clamp_x(rect, rect.left + frame.x / 65535.0 * (rect.right - rect.left));
            state.y = clamp_y(rect, rect.top + frame.y / 65535.0 * (rect.bottom - rect.top));
            point = {rounded_i32(state.x), rounded_i32(state.y)};
        }
        if (!device) {
            // A mode that injects nothing still says what the pen did, for whoever checks a client.
            log::debug(kInputLog, "input ({}, not injected): pen frame at {},{}, pressure {} of 65535{}",
                       input_mode_name(injector.mode), point.x, point.y, frame.pressure,
                       frame.pointer_flags & kPointerFlagInContact ? ", in contact" : "");
            continue;
        }
        injector.services.follow_desktop();
        // A refused frame is only logged and the rest of the batch still goes out, so a later up
        // or leaving frame is not held back.
        if (const auto taken = inject_pen_frame(*device, frame, point, screen); !taken) {
            log::debug(kInputLog, "pen: uinput did not take the pen at {},{}: {}", point.x, point.y, taken.error());
        }
    }
}

Status inject_pen_frame(platform::SyntheticPen& device, const PenFrame& frame, platform::ScreenPoint point,
                        const platform::VirtualScreen& screen) {
    using platform::PenPointerInput;
    // The device counts from the virtual screen's corner: with that corner at x -1920, a point at
    // 100 becomes 2020. Pressure is scaled from 0..65535 to 0..1024 and rounded to the nearest
    // step, so 31 gives 0, 32 gives 1, 32768 gives 512 and 65535 gives 1024. The largest product
    // still fits in 32 bits.
    return device.inject(PenPointerInput{
        .pointer_flags = frame.pointer_flags,
        .x = point.x - screen.x,
        .y = point.y - screen.y,
        .pen_flags = frame.pen_flags,
        .pen_mask = PenPointerInput::kMaskPressure | PenPointerInput::kMaskRotation | PenPointerInput::kMaskTiltX |
                    PenPointerInput::kMaskTiltY,
        .pressure = (static_cast<std::uint32_t>(frame.pressure) * 1024 + 32767) / 65535,
        .rotation = frame.twist,
        .tilt_x = frame.tilt_x,
        .tilt_y = frame.tilt_y,
    });
}

}  // namespace corvane::host
