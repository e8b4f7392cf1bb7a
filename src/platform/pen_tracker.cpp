#include "corvane/platform/pen_tracker.hpp"

#include <utility>

namespace corvane::platform {

namespace {

// Readings a window that is not drawn keeps for its next frame; a pen reports a few hundred a
// second, so this is seconds' worth. Older ones go first.
constexpr std::size_t kMostKept = 4096;

}  // namespace

bool PenTracker::track(const PenReading& reading) {
    const bool contact = reading.in_range && reading.contact;
    const bool inside = picture_ && picture_->left <= reading.x && reading.x < picture_->right &&
                        picture_->top <= reading.y && reading.y < picture_->bottom;
    const bool previous = stroke_active_;
    // A stroke keeps the decision taken where it touched down; otherwise the pen decides afresh.
    if (!(contact && last_contact_)) stroke_active_ = inside && reading.in_range;
    last_contact_ = contact;
    if (!previous && !stroke_active_) return false;
    if (inputs_.size() >= kMostKept) inputs_.erase(inputs_.begin());
    inputs_.push_back(PenInput{
        .x = reading.x,
        .y = reading.y,
        .pressure = reading.pressure ? *reading.pressure : (contact ? 1.0f : 0.0f),
        .tilt_x = reading.tilt_x,
        .tilt_y = reading.tilt_y,
        .rotation = reading.rotation,
        .active = stroke_active_,
        .contact = contact,
        .eraser = reading.eraser,
        .barrel = reading.barrel,
    });
    return true;
}

std::vector<PenInput> PenTracker::take() { return std::exchange(inputs_, {}); }

}  // namespace corvane::platform
