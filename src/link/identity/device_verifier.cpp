/*
 * Pins a peer to one device key: the key is read out of the certificate and compared with the
 * expected one, and the refusal tells which step failed.
 */
#include "identity/device_verifier.hpp"

#include "identity/certificate.hpp"

namespace corvane::link {

std::string_view refusal_text(CertificateRefusal refusal) {
    switch (refusal) {
        case CertificateRefusal::BadEncoding: return "the certificate carries no Ed25519 key";
        case CertificateRefusal::UnexpectedDeviceId: return "unexpected device id";
    }
    return {};
}

std::expected<DeviceId, CertificateRefusal> check_peer_certificate(const std::optional<DeviceId>& expected,
                                                                   ByteView certificate) {
    // Read first, so an unreadable certificate gives BadEncoding even when no key is expected.
    const auto key = ed25519_key_from_cert(certificate);
    if (!key) return std::unexpected(CertificateRefusal::BadEncoding);
    // The empty case is tested before the dereference and refuses every key.
    if (!expected || *key != *expected) return std::unexpected(CertificateRefusal::UnexpectedDeviceId);
    return *key;
}

std::string DeviceVerifier::debug_text() const {
    if (!expected_) return "DeviceVerifier { expected: None }";
    return "DeviceVerifier { expected: Some(" + expected_->debug_text() + ") }";
}

}  // namespace corvane::link
