/*
 * Answers that no screen is HDR, whatever value is passed.
 */
#include "corvane/platform/hdr_screen.hpp"

namespace corvane::platform {

bool screen_is_hdr(std::uintptr_t) { return false; }

}  // namespace corvane::platform
