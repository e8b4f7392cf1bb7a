#pragma once

#include <cstdint>
#include <optional>

#include "corvane/base/secret.hpp"
#include "corvane/link/bytes.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"

namespace corvane::link {

// What the TLS layer presents for an identity: a self-signed Ed25519 certificate (always 252
// bytes of DER) and the identity's PKCS#8 private key (48 bytes of DER, wiped when dropped).
struct DeviceCertificate {
    Bytes certificate;
    Secret<48> private_key;
};

// A fresh certificate for the identity, with a new random serial on every call. Nothing in it but
// the key matters to a peer, which pins the key and ignores names and dates.
DeviceCertificate build_certificate(const Identity& identity);

// One DER element: the tag, the length (short form up to 127, else 0x80 + n and n big-endian
// length bytes without leading zeros), then the content.
Bytes der_tlv(std::uint8_t tag, ByteView content);

// The Ed25519 public key of a DER certificate, read by walking to its subject public key info,
// which must be exactly the 44-byte Ed25519 form; none for anything else. Nothing else of the
// certificate (signature, dates, names, extensions) is looked at.
std::optional<DeviceId> ed25519_key_from_cert(ByteView der);

}  // namespace corvane::link
