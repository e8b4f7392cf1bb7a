/*
 * Runs the light command on the system's own displays and capture clock.
 */
#include "corvane/host/light_command.hpp"

#include "video/light.hpp"

namespace corvane::host {

Status light_command(Words args, std::ostream& out) {
    return light_command(args, platform::system_displays(), system_capture_clock(), out);
}

}  // namespace corvane::host
