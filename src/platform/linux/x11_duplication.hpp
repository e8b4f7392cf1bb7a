#pragma once

#include <memory>
#include <string>

#include "corvane/platform/desktop_duplication.hpp"

namespace corvane::platform::x11 {

// One RandR monitor of an X server: the part of the root window a duplication reads.
struct ScreenArea {
    std::string display_name;  // ":1"
    std::string monitor;  // the RandR monitor's name
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Duplicates the area over a connection of its own: pixels through MIT-SHM (XShmGetImage), "a
// new image is there" from XDamage, pointer changes from XFixes and the pointer's position. The
// X server has no FP16 desktops, so an HDR duplication delivers BGRA too. Access is lost when the
// monitor is moved, resized or removed, or the screen changes size.
std::expected<std::unique_ptr<DesktopDuplication>, DuplicationFailure> duplicate_screen_area(const ScreenArea& area);

}  // namespace corvane::platform::x11
