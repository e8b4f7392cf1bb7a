#pragma once

namespace corvane::platform {

// Under the leak checker (AddressSanitizer builds), keeps the GL driver that made the current
// context loaded until the process exits. Mesa unloads its driver when the window's X connection
// closes, and the leak check at exit then finds what the driver kept with no module to name it by
// (so no suppression can tell the driver's own from ours). Does nothing in other builds.
void keep_gl_driver_loaded();

}  // namespace corvane::platform
