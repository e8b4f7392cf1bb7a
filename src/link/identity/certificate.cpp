#include "common/random.hpp"
#include "corvane/base/big_endian.hpp"
#include "identity/certificate.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace corvane::link {
namespace {

constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kBitString = 0x03;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kUtf8String = 0x0c;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kExplicit0 = 0xa0;
constexpr std::uint8_t kExplicit3 = 0xa3;
constexpr std::uint8_t kDnsName = 0x82;

constexpr std::array<std::uint8_t, 3> kEd25519Oid = {0x2b, 0x65, 0x70};     // 1.3.101.112
constexpr std::array<std::uint8_t, 3> kCommonNameOid = {0x55, 0x04, 0x03};  // 2.5.4.3
constexpr std::array<std::uint8_t, 3> kSubjectAltNameOid = {0x55, 0x1d, 0x11};  // 2.5.29.17
constexpr std::string_view kName = "corvane";

// The subject public key info up to the key: SEQUENCE { SEQUENCE { OID Ed25519 }, BIT STRING of 33
// bytes with no unused bits }. The walk accepts a certificate's key only in exactly this form.
constexpr std::array<std::uint8_t, 12> kEd25519KeyPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                           0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto part : parts) append(out, part);
    return out;
}

Bytes tlv(std::uint8_t tag, std::initializer_list<ByteView> parts) { return der_tlv(tag, concat(parts)); }

Bytes ed25519_algorithm() { return tlv(kSequence, {der_tlv(kOid, kEd25519Oid)}); }

Bytes device_name() {
    const auto common_name = tlv(kSequence, {der_tlv(kOid, kCommonNameOid), der_tlv(kUtf8String, as_bytes(kName))});
    return tlv(kSequence, {tlv(kSet, {common_name})});
}

// A positive 16-byte INTEGER with no leading zero: the first byte is odd and below 0x80.
Bytes random_serial() {
    ByteArray<16> serial;
    fill_random(serial);
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7e) | 0x01);
    return der_tlv(kInteger, serial);
}

Bytes to_be_signed(const Identity& identity) {
    const std::array<std::uint8_t, 3> version3 = {kInteger, 0x01, 0x02};
    const auto validity = tlv(kSequence, {der_tlv(kUtcTime, as_bytes("750101000000Z")),
                                          der_tlv(kGeneralizedTime, as_bytes("99991231235959Z"))});
    const std::array<std::uint8_t, 1> no_unused_bits = {0x00};
    const auto public_key = tlv(kSequence, {ed25519_algorithm(),
                                            tlv(kBitString, {no_unused_bits, identity.device_id().bytes()})});
    const auto alt_name = tlv(kSequence, {der_tlv(kDnsName, as_bytes(kName))});
    const auto extensions = tlv(kExplicit3, {tlv(kSequence, {tlv(kSequence, {der_tlv(kOid, kSubjectAltNameOid),
                                                                             der_tlv(kOctetString, alt_name)})})});
    return tlv(kSequence, {der_tlv(kExplicit0, version3), random_serial(), ed25519_algorithm(), device_name(),
                           validity, device_name(), public_key, extensions});
}

// PKCS#8 version 1 without the optional public key: SEQUENCE { INTEGER 0, SEQUENCE { OID Ed25519 },
// OCTET STRING { OCTET STRING seed } }.
Secret<48> pkcs8_key(const Identity& identity) {
    constexpr std::array<std::uint8_t, 16> kHeader = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                      0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
    Secret<48> key;
    auto out = std::ranges::copy(kHeader, key.writable().begin()).out;
    std::ranges::copy(identity.secret(), out);
    return key;
}

// One element header read by the key walk.
struct Element {
    std::uint8_t tag;
    std::size_t size;     // header and content
    ByteView content;
};

// The element at the start of `in`, which holds the bytes left in the enclosing element; none when
// its length is malformed or it does not fit. Lengths may use up to 4 length bytes, with leading
// zeros and non-minimal forms accepted; indefinite lengths are not.
std::optional<Element> read_element(ByteView in) {
    if (in.size() < 2) return std::nullopt;
    const std::uint8_t tag = in[0];
    const std::uint8_t first = in[1];
    std::size_t header = 2;
    std::uint64_t length = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7f;
        if (count < 1 || count > 4 || count + 2 > in.size()) return std::nullopt;
        length = big_endian::load_uint(in.subspan(2, count));
        header = count + 2;
    }
    if (length > in.size() - header) return std::nullopt;
    return Element{tag, header + static_cast<std::size_t>(length), in.subspan(header, static_cast<std::size_t>(length))};
}

// Skips one element with the given tag; none when it is not there or fewer than 2 bytes follow it.
std::optional<ByteView> skip(ByteView in, std::uint8_t tag) {
    const auto element = read_element(in);
    if (!element || element->tag != tag) return std::nullopt;
    const auto rest = in.subspan(element->size);
    if (rest.size() < 2) return std::nullopt;
    return rest;
}

}  // namespace

Bytes der_tlv(std::uint8_t tag, ByteView content) {
    Bytes out{tag};
    const std::uint64_t length = content.size();
    if (length < 0x80) {
        out.push_back(static_cast<std::uint8_t>(length));
    } else {
        std::size_t count = 1;
        while (count < 8 && (length >> (8 * count)) != 0) ++count;
        out.push_back(static_cast<std::uint8_t>(0x80 + count));
        big_endian::append_uint(out, length, count);
    }
    append(out, content);
    return out;
}

DeviceCertificate build_certificate(const Identity& identity) {
    const auto tbs = to_be_signed(identity);
    const std::array<std::uint8_t, 1> no_unused_bits = {0x00};
    const auto signature = identity.sign(tbs);
    return {tlv(kSequence, {tbs, ed25519_algorithm(), tlv(kBitString, {no_unused_bits, signature})}),
            pkcs8_key(identity)};
}

std::optional<DeviceId> ed25519_key_from_cert(ByteView der) {
    const auto outer = read_element(der);
    if (!outer || outer->tag != kSequence || outer->size != der.size() || outer->content.size() < 2) return std::nullopt;
    const auto tbs = read_element(outer->content);
    if (!tbs || tbs->tag != kSequence || tbs->content.size() < 2) return std::nullopt;

    std::optional<ByteView> rest = tbs->content;
    if ((*rest)[0] == kExplicit0) rest = skip(*rest, kExplicit0);  // the version is optional
    if (rest) rest = skip(*rest, kInteger);                        // serial
    for (int i = 0; i < 4 && rest; ++i) rest = skip(*rest, kSequence);  // algorithm, issuer, validity, subject
    if (!rest) return std::nullopt;

    const auto key_info = read_element(*rest);
    if (!key_info || key_info->size != 44 || rest->size() < 44) return std::nullopt;
    if (!std::ranges::equal(rest->first(kEd25519KeyPrefix.size()), kEd25519KeyPrefix)) return std::nullopt;
    ByteArray<32> key;
    std::ranges::copy(rest->subspan(kEd25519KeyPrefix.size(), 32), key.begin());
    return DeviceId(key);
}

}  // namespace corvane::link
