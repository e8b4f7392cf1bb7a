#pragma once

#include <cstdint>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/platform/input_injection.hpp"
#include "corvane/platform/synthetic_pen.hpp"
#include "corvane/protocol/datagram.hpp"
#include "corvane/protocol/window_bodies.hpp"
#include "desktop/input_injector.hpp"
#include "desktop/pen_frames.hpp"
#include "desktop/pen_tracker.hpp"

// The client's pen as a real pen of the host, through a synthetic pen device: state changes
// (range, contact, eraser, barrel button) come as `pen` messages, motion as pen datagrams whose
// history lets the host replay samples lost on the way.
namespace corvane::host {

// Makes the session's pen (on) or removes it (off), taking a pen still in range out of range
// first. Gives whether the session has a pen afterwards: not in the move-only mode, nor when
// the system gives no pen device; in the dry-run mode a pen without a device.
bool set_pen_device(InputInjector& injector, bool on);

// One `pen` message. Gives whether the session has a pen.
bool apply_pen_state(InputInjector& injector, const protocol::PenState& message);

// A pen sample without history (datagram sequence number and sample).
void handle_pen_sample(InputInjector& injector, std::uint16_t sequence, const protocol::PenSample& sample);

// A pen datagram: its missed samples replayed, then the current one.
void inject_pen_sample(InputInjector& injector, const protocol::PenDatagram& datagram);

// Called every 100 ms: a pen in range repeats its state, so programs keep seeing it.
void repeat_pen_state(InputInjector& injector);

// The frames of a `pen` message, updating the tracker.
std::vector<PenFrame> pen_state_frames(PenTracker& tracker, const protocol::PenState& message);

// The frames of a pen datagram arriving `time` after the tracker was made, updating the tracker;
// none while the pen is out of range or for a stale or replayed datagram.
std::vector<PenFrame> pen_sample_frames(PenTracker& tracker, const protocol::PenDatagram& datagram,
                                        Clock::duration time);

// Moves the tracked pointer with each frame and hands the frames to the device (none: the
// pointer only moves).
void inject_pen_frames(InputInjector& injector, platform::SyntheticPen* device, const std::vector<PenFrame>& frames);

// One frame at `point` (desktop pixels) for the device.
Status inject_pen_frame(platform::SyntheticPen& device, const PenFrame& frame, platform::ScreenPoint point,
                        const platform::VirtualScreen& screen);

}  // namespace corvane::host
