/*
 * Turns a run of pen samples into injection frames for a pen that is already in range. Each sample
 * first overwrites the position, pressure and angles in the pen state, and the flags are then read
 * from the contact, eraser and barrel values that stay there.
 */
#include "desktop/pen_frames.hpp"

namespace corvane::host {

namespace {

std::uint32_t pointer_flags(const protocol::PenState& state) {
    // No down or up flag is ever set here: samples only move the pen, and contact changes arrive
    // through `pen_state_frames`.
    return state.contact ? kPointerFlagUpdate | kPointerFlagInContact | kPointerFlagInRange
                         : kPointerFlagUpdate | kPointerFlagInRange;
}

std::uint32_t pen_flags(const protocol::PenState& state) {
    std::uint32_t flags = state.barrel ? kPenFlagBarrel : 0;
    if (state.eraser) flags |= state.contact ? kPenFlagInverted | kPenFlagEraser : kPenFlagInverted;
    return flags;
}

}  // namespace

std::vector<PenFrame> pen_pointer_frames(std::vector<protocol::PenSample> samples,
                                         protocol::PenState& state) {
    std::vector<PenFrame> frames;
    frames.reserve(samples.size());
    for (const auto& sample : samples) {
        state.x = sample.x;
        state.y = sample.y;
        state.pressure = sample.pressure;
        state.tilt_x = sample.tilt_x;
        state.tilt_y = sample.tilt_y;
        state.twist = sample.twist;
        // A hovering pen reports no pressure, though the state keeps the sample's value.
        frames.push_back(PenFrame{
            .pointer_flags = pointer_flags(state),
            .pen_flags = pen_flags(state),
            .x = sample.x,
            .y = sample.y,
            .pressure = state.contact ? sample.pressure : std::uint16_t{0},
            .tilt_x = sample.tilt_x,
            .tilt_y = sample.tilt_y,
            .twist = sample.twist,
        });
    }
    return frames;
}

}  // namespace corvane::host
