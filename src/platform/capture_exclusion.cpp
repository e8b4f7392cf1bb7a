/*
 * Decides from a build number's text whether captures can omit a window; unparsable text counts as
 * no.
 */
#include "corvane/platform/capture_exclusion.hpp"

#include <cstdint>

#include "corvane/base/number_text.hpp"

namespace corvane::platform {

bool build_allows_capture_exclusion(std::string_view build_text) {
    // Without a NUL, find gives npos and substr keeps everything.
    build_text = build_text.substr(0, build_text.find('\0'));
    const auto build = parse_unsigned<std::uint32_t>(build_text);
    return build && *build >= kCaptureExclusionBuild;
}

}  // namespace corvane::platform
