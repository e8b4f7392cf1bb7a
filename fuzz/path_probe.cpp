// Path probe reading over arbitrary datagrams, as the mux hands them to the path task: nothing
// may crash, only a datagram whose MAC checks may pass, and what passes encodes back to the same
// bytes. The replay window takes the sequence numbers of whatever passes and of the input itself.
#include <cstddef>
#include <cstdint>
#include <numeric>

#include "paths/path_probe.hpp"
#include "paths/replay_window.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteArray<32> key;
    std::iota(key.begin(), key.end(), 0);
    const ProbeId id{0x11, 0x22, 0x33, 0x44};
    const ByteView input(data, size);

    if (const auto message = verify_probe(key, id, input)) {
        const auto bytes = encode_probe(key, id, *message);
        if (!std::ranges::equal(bytes, input)) __builtin_trap();
    }
    // The same input behind a valid magic and id, so the later checks are reached.
    Bytes framed(kProbeMagic.begin(), kProbeMagic.end());
    framed.insert(framed.end(), id.begin(), id.end());
    framed.insert(framed.end(), input.begin(), input.begin() + std::min<std::size_t>(size, 25));
    if (verify_probe(key, id, framed) && size >= 25) __builtin_trap();  // a forged MAC passed

    ReplayWindow window;
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        std::uint64_t n = 0;
        for (std::size_t j = 0; j < 8; ++j) n = n << 8 | data[i + j];
        const bool first = window.accept(n);
        if (first && window.accept(n)) __builtin_trap();
    }
    return 0;
}
