// The key walk over arbitrary bytes: it must never read out of bounds, and a key it gives must
// sit in the input right after the exact Ed25519 key-info prefix. The device-key check must agree.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "identity/certificate.hpp"
#include "identity/device_verifier.hpp"

using namespace corvane::link;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView input(data, size);
    const auto key = ed25519_key_from_cert(input);
    const auto verdict = check_peer_certificate(key, input);
    if (!key) {
        if (verdict != std::unexpected(CertificateRefusal::BadEncoding)) __builtin_trap();
        return 0;
    }
    if (verdict != *key) __builtin_trap();

    static constexpr std::array<std::uint8_t, 12> kPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
    std::array<std::uint8_t, 44> key_info;
    std::ranges::copy(kPrefix, key_info.begin());
    std::ranges::copy(key->bytes(), key_info.begin() + kPrefix.size());
    if (std::ranges::search(input, key_info).empty()) __builtin_trap();
    return 0;
}
