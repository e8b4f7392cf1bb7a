#include "corvane/protocol/view_region.hpp"

#include <algorithm>
#include <cmath>

namespace corvane::protocol {

namespace {

constexpr double kSmallestSize = 0.01;
// A request this close to the whole display is served as the whole display.
constexpr double kWholeDisplay = 0.999;

}  // namespace

std::optional<Region> normalize_region(const Region& region) {
    const bool finite = std::isfinite(region.x) && std::isfinite(region.y) &&
                        std::isfinite(region.width) && std::isfinite(region.height);
    if (!finite) return std::nullopt;
    Region out;
    out.width = std::clamp(region.width, kSmallestSize, 1.0);
    out.height = std::clamp(region.height, kSmallestSize, 1.0);
    if (out.width >= kWholeDisplay && out.height >= kWholeDisplay) return std::nullopt;
    out.x = std::clamp(region.x, 0.0, 1.0 - out.width);
    out.y = std::clamp(region.y, 0.0, 1.0 - out.height);
    return out;
}

}  // namespace corvane::protocol
