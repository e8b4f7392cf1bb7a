// Sequence parameter sets from a host: any bytes give a size or none, and a size is one the
// window leaves something of.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/protocol/hevc_sps.hpp"

using namespace corvane::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> unit(data, size);
    const auto read = sequence_picture_size(unit);
    if (read && !is_sequence_parameter_set(unit)) __builtin_trap();
    if (read && (read->width == 0 || read->height == 0 || read->width > read->coded_width ||
                 read->height > read->coded_height)) {
        __builtin_trap();
    }
    return 0;
}
