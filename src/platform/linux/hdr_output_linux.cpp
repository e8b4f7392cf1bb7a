#include "corvane/platform/hdr_output.hpp"

namespace corvane::platform {

// An X server shows 8 bits a channel in the sRGB manner: there is no swap chain that takes PQ
// pictures, so the client tone-maps HDR streams instead.
Result<std::unique_ptr<HdrOutput>> open_hdr_output(std::uintptr_t) {
    return fail("no HDR output: the X server shows no HDR10 pictures");
}

}  // namespace corvane::platform
