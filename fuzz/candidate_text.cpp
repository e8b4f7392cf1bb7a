// Candidate texts as a peer's cands round carries them: nothing may crash, and every text that
// reads gives an address whose own text reads back as the same address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "paths/candidate_address.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = parse_candidate_text(text);
    if (!address) return 0;
    if (parse_candidate_text(address->to_string()) != address) __builtin_trap();
    usable_candidate(*address, true);
    if (path_kind_of(*address) == PathKind::Relay) __builtin_trap();
    return 0;
}
