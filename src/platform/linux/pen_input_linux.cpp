#include "corvane/platform/pen_input.hpp"

namespace corvane::platform {

std::vector<PenSample> attach_pen(std::uintptr_t, std::optional<PixelRect>) { return {}; }

}  // namespace corvane::platform
