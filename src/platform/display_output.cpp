/*
 * Refuses every duplication request without using the graphics device; the HDR flag only selects
 * which wording the returned error carries.
 */
#include "corvane/platform/display_system.hpp"

namespace corvane::platform {

std::expected<std::unique_ptr<DesktopDuplication>, DuplicationFailure> DisplayOutput::duplicate(GraphicsDevice&,
                                                                                               bool hdr) {
    return std::unexpected(DuplicationFailure{
        true, Error(hdr ? "the output has no HDR desktop duplication" : "the output has no desktop duplication")});
}

}  // namespace corvane::platform
