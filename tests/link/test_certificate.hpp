#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvane/link/quic_config.hpp"

namespace corvane::link::testing {

using TestKey = std::array<std::uint8_t, 32>;

// An Ed25519 key with a self-signed certificate, made with GnuTLS for the QUIC tests.
struct TestIdentity {
    std::vector<std::uint8_t> certificate;  // DER
    std::vector<std::uint8_t> private_key;  // PKCS#8 DER
    TestKey key;
};

TestIdentity make_test_identity();

// The device-key rule on test certificates: accepts exactly the certificate of `expected`,
// refuses every other one (and all, with none expected) with "unexpected device id".
PeerCertificateCheck expect_key(std::optional<TestKey> expected);

}  // namespace corvane::link::testing
