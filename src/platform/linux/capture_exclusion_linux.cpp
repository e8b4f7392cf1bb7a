#include "corvane/platform/capture_exclusion.hpp"

namespace corvane::platform {

// The capture reads the X server's screen (the root window with MIT-SHM), and whatever the
// server shows there, an overlay window included, is in that picture. Keeping a cover out of it
// would take composing the client's picture from every window's own contents instead.
CaptureExclusion capture_exclusion() {
    return CaptureExclusion{
        .supported = false,
        .why_not = "the X server puts every window it shows into the picture the host sends",
    };
}

bool capture_exclusion_supported() { return capture_exclusion().supported; }

}  // namespace corvane::platform
