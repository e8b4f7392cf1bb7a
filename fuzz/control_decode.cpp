// Control envelopes from a peer: any bytes must decode to a message or an error, and what
// decodes must survive encoding: decode(encode(m)) == m, and encoding again gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane/protocol/control_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane::protocol;
    const auto decoded = decode_control(std::span<const std::uint8_t>(data, size));
    if (!decoded) {
        if (decoded.error().message().empty()) __builtin_trap();
        return 0;
    }
    const auto bytes = encode_control(*decoded);
    const auto again = decode_control(bytes);
    if (!again || *again != *decoded) __builtin_trap();
    if (encode_control(*again) != bytes) __builtin_trap();
    return 0;
}
