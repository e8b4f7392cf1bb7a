#include "corvane/platform/window_input.hpp"

#include <algorithm>

namespace corvane::platform {

namespace {

bool is_motion(const InputEvent& event) {
    return std::holds_alternative<input::PointerMoved>(event) || std::holds_alternative<input::MouseMoved>(event);
}

// A motion event folded into the one before it of its kind: the later place, the summed distance.
bool merge_motion(InputEvent& into, const InputEvent& event) {
    if (auto* moved = std::get_if<input::PointerMoved>(&into)) {
        const auto* later = std::get_if<input::PointerMoved>(&event);
        if (!later) return false;
        *moved = *later;
        return true;
    }
    if (auto* moved = std::get_if<input::MouseMoved>(&into)) {
        const auto* more = std::get_if<input::MouseMoved>(&event);
        if (!more) return false;
        moved->dx += more->dx;
        moved->dy += more->dy;
        return true;
    }
    return false;
}

}  // namespace

void push_frame_event(std::vector<InputEvent>& events, InputEvent event) {
    if (is_motion(event)) {
        // The motion events at the end of the list, newest first: one of the same kind takes it.
        for (auto it = events.rbegin(); it != events.rend() && is_motion(*it); ++it) {
            if (merge_motion(*it, event)) return;
        }
    }
    if (events.size() >= kMostFrameEvents) {
        const auto motion = std::ranges::find_if(events, is_motion);
        if (motion == events.end()) return;
        // Its successor of the same kind, if any, already tells where the pointer went; raw
        // distance would be lost, so it goes to the next raw motion when there is one.
        if (const auto* raw = std::get_if<input::MouseMoved>(&*motion)) {
            const auto next = std::find_if(motion + 1, events.end(), [](const InputEvent& e) {
                return std::holds_alternative<input::MouseMoved>(e);
            });
            if (next != events.end()) {
                std::get<input::MouseMoved>(*next).dx += raw->dx;
                std::get<input::MouseMoved>(*next).dy += raw->dy;
            } else if (const auto* incoming = std::get_if<input::MouseMoved>(&event)) {
                event = input::MouseMoved{incoming->dx + raw->dx, incoming->dy + raw->dy};
            }
        }
        events.erase(motion);
    }
    events.push_back(event);
}

}  // namespace corvane::platform
