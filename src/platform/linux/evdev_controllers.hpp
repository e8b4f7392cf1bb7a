#pragma once

#include <filesystem>
#include <memory>

#include "corvane/platform/game_controllers.hpp"

namespace corvane::platform {

// The gamepads among the event devices in a folder (the system's is /dev/input).
std::unique_ptr<GameControllers> open_evdev_controllers(std::filesystem::path folder);

}  // namespace corvane::platform
