/*
 * Makes throwaway Ed25519 identities with GnuTLS and the check that compares a peer's certificate
 * with an expected key. Both sides read the key out of the DER certificate through key_of, so the
 * key stored in an identity is the one the check will find.
 */
#include "test_certificate.hpp"

#include <cstring>
#include <stdexcept>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

namespace corvane::link::testing {

namespace {

// GnuTLS reports errors as negative codes; zero and above count as success.
void check(int rv) {
    if (rv < 0) throw std::runtime_error(gnutls_strerror(rv));
}

// GnuTLS allocated the buffer, so it is copied and then released with gnutls_free. The datum must
// not be read afterwards, only filled again.
std::vector<std::uint8_t> take(gnutls_datum_t& datum) {
    std::vector<std::uint8_t> bytes(datum.data, datum.data + datum.size);
    gnutls_free(datum.data);
    return bytes;
}

// Gives nothing both for bytes that are no certificate and for a certificate with another kind of
// key.
std::optional<TestKey> key_of(std::span<const std::uint8_t> der) {
    gnutls_x509_crt_t certificate;
    check(gnutls_x509_crt_init(&certificate));
    // The datum only points at the caller's bytes; the const_cast is needed because its field is
    // not const.
    const gnutls_datum_t datum{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
    std::optional<TestKey> key;
    gnutls_ecc_curve_t curve;
    gnutls_datum_t x{};
    // The key is asked for only after a successful import. An Ed25519 key comes whole in x, so no
    // y is requested.
    if (gnutls_x509_crt_import(certificate, &datum, GNUTLS_X509_FMT_DER) >= 0 &&
        gnutls_x509_crt_get_pk_ecc_raw(certificate, &curve, &x, nullptr) >= 0) {
        if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
            key.emplace();
            std::memcpy(key->data(), x.data, 32);
        }
        // Runs for other curves too, as x was allocated whenever the call succeeded.
        gnutls_free(x.data);
    }
    gnutls_x509_crt_deinit(certificate);
    return key;
}

}  // namespace

TestIdentity make_test_identity() {
    gnutls_x509_privkey_t key;
    gnutls_x509_crt_t certificate;
    check(gnutls_x509_privkey_init(&key));
    check(gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0));
    check(gnutls_x509_crt_init(&certificate));
    check(gnutls_x509_crt_set_version(certificate, 3));
    const unsigned char serial[] = {0x01, 0x02, 0x03, 0x04};
    check(gnutls_x509_crt_set_serial(certificate, serial, sizeof serial));
    // The certificate is valid from 1970 to the start of 2100 in Unix time, so the tests do not
    // depend on the date.
    check(gnutls_x509_crt_set_activation_time(certificate, 0));
    check(gnutls_x509_crt_set_expiration_time(certificate, 4102444800));
    check(gnutls_x509_crt_set_dn(certificate, "CN=corvane", nullptr));
    check(gnutls_x509_crt_set_key(certificate, key));
    // Subject and issuer are the same certificate, which makes it self-signed. Signing comes last
    // because the signature covers the fields set above.
    check(gnutls_x509_crt_sign2(certificate, certificate, key, GNUTLS_DIG_SHA512, 0));

    TestIdentity identity;
    gnutls_datum_t out{};
    check(gnutls_x509_crt_export2(certificate, GNUTLS_X509_FMT_DER, &out));
    identity.certificate = take(out);
    // No password and the plain flag give an unencrypted PKCS#8 key.
    check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &out));
    identity.private_key = take(out);
    // The certificate was just made with an Ed25519 key, so key_of has a value to give.
    identity.key = *key_of(identity.certificate);
    gnutls_x509_crt_deinit(certificate);
    gnutls_x509_privkey_deinit(key);
    return identity;
}

PeerCertificateCheck expect_key(std::optional<TestKey> expected) {
    // Captured by value, since the check outlives this call. With no expected key it refuses even
    // a readable certificate, and an unreadable one is reported first, as an encoding error.
    return [expected](std::span<const std::uint8_t> der) -> Status {
        const auto key = key_of(der);
        if (!key) return fail("bad certificate encoding");
        if (!expected || *key != *expected) return fail("unexpected device id");
        return {};
    };
}

}  // namespace corvane::link::testing
