// Annex-B bitstreams: any bytes must split into well-formed NAL units, and a split frame must
// rebuild into Annex B that splits back into the same frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/protocol/hevc.hpp"

using namespace corvane::protocol;

namespace {

void check_units(std::span<const std::uint8_t> bytes, const std::vector<NalUnit>& units) {
    const std::uint8_t* previous_end = bytes.data();
    for (const auto unit : units) {
        // Non-empty, inside the input, in order, behind a start code, without trailing zeros.
        if (unit.empty() || unit.back() == 0) __builtin_trap();
        const std::uint8_t* end = bytes.data() + bytes.size();
        if (unit.data() < previous_end + 3 || unit.data() + unit.size() > end) __builtin_trap();
        if (unit.data()[-1] != 1 || unit.data()[-2] != 0 || unit.data()[-3] != 0) __builtin_trap();
        for (std::size_t i = 2; i < unit.size(); ++i) {
            if (unit[i] == 1 && unit[i - 1] == 0 && unit[i - 2] == 0) __builtin_trap();
        }
        previous_end = unit.data() + unit.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_units(bytes, split_annexb(bytes));

    const auto frame = split_encoded_frame(bytes);
    const auto annexb = frame_to_annexb(frame.parameter_sets, frame.payload);
    if (!annexb) __builtin_trap();
    if (split_encoded_frame(*annexb) != frame) __builtin_trap();
    const auto units = split_annexb(*annexb);
    if (units.size() < frame.parameter_sets.size()) __builtin_trap();
    for (std::size_t i = 0; i < frame.parameter_sets.size(); ++i) {
        if (!std::ranges::equal(units[i], frame.parameter_sets[i])) __builtin_trap();
    }

    // The same bytes taken as a length-prefixed payload: refused or rebuilt to the right size.
    if (const auto raw = frame_to_annexb({}, bytes); raw && raw->size() != size) __builtin_trap();
    return 0;
}
