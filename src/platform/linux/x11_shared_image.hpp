#pragma once

// Included after every other header: it brings Xlib's and MIT-SHM's own.
#include <string_view>

#include "corvane/base/error.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace corvane::platform::x11 {

// Gives `image` (made by XShmCreateImage with `segment`) a shared-memory segment of its size that
// only this user may read or write, and has the X server attach it. The segment is removed at once
// and goes away when the server and this process have both let go of it; on a failure nothing is
// left mapped or attached. `what` names the image in the errors ("the desktop image").
Result<void> share_image(Display* display, XImage& image, XShmSegmentInfo& segment, std::string_view what,
                   std::string_view server);

}  // namespace corvane::platform::x11
