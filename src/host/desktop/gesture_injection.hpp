#pragma once

#include "corvane/protocol/input_bodies.hpp"
#include "desktop/input_injector.hpp"

// Touch-pad gestures: a pinch zooms as Ctrl with the wheel, and a swipe becomes the system's
// shortcut (Win+Tab, Win+D, Ctrl+Win+Left or Right).
namespace corvane::host {

void inject_gesture(InputInjector& injector, const protocol::GestureEvent& event);

}  // namespace corvane::host
