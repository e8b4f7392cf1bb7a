#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/link/bytes.hpp"
#include "corvane/link/device_id.hpp"

namespace corvane::link {

// Why the device-key check refused a peer's certificate, for the TLS layer to turn into its own
// error: BadEncoding is its bad-encoding certificate error, UnexpectedDeviceId its general error
// with the text "unexpected device id".
enum class CertificateRefusal : std::uint8_t { BadEncoding, UnexpectedDeviceId };

// The refusal's text: "unexpected device id" for a key that is not the expected one.
std::string_view refusal_text(CertificateRefusal refusal);

// The one rule by which every link connection accepts a peer, in both roles: the peer's
// end-entity certificate (DER) must carry an Ed25519 key in the exact form, and that key must be
// `expected`. With no expected key every certificate is refused. Gives the accepted key, against
// which the TLS layer then checks the handshake signature. Names, dates and chains are ignored.
std::expected<DeviceId, CertificateRefusal> check_peer_certificate(const std::optional<DeviceId>& expected,
                                                                   ByteView certificate);

// The TLS certificate verifier of the link: pins the peer to one device key, or to none at all
// (the host's standing configuration, which completes no handshake). Immutable.
class DeviceVerifier {
public:
    explicit DeviceVerifier(std::optional<DeviceId> expected) : expected_(expected) {}

    const std::optional<DeviceId>& expected() const { return expected_; }

    std::expected<DeviceId, CertificateRefusal> check(ByteView certificate) const {
        return check_peer_certificate(expected_, certificate);
    }

    // DeviceVerifier { expected: None } or DeviceVerifier { expected: Some(DeviceId(0123abcd…)) }.
    std::string debug_text() const;

private:
    std::optional<DeviceId> expected_;
};

}  // namespace corvane::link
