/*
 * Checks that GnuTLS and the project's own certificate code agree, in both directions. GnuTLS
 * imports the certificate and key from build_certificate and compares public key, serial and
 * signatures, then the project's key reader is given certificates that GnuTLS made. Last, two
 * TlsEnd objects shake hands over a socket pair, where a callback hands the peer's certificate to
 * DeviceVerifier and its verdict decides the outcome. Small owners free what GnuTLS allocates.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "identity/certificate.hpp"
#include "identity/device_verifier.hpp"
#include "link/testing/test_keys.hpp"

// GnuTLS is what the QUIC layer presents the device certificate with: it must import the
// certificate and key, check the self-signature, and complete a TLS 1.3 handshake whose only
// trust is the device-key check.
namespace corvane::link {
namespace {

Bytes bytes_of(const gnutls_datum_t& datum) { return Bytes(datum.data, datum.data + datum.size); }

// Borrows the bytes without copying, so they must outlive the datum. The cast is there because
// gnutls_datum_t has no const form; use the result only for input that GnuTLS reads.
gnutls_datum_t datum_of(ByteView bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size())};
}

// Owns a buffer that GnuTLS allocated for an output argument. It starts out null, so one that was
// never filled frees nothing. Don't put a datum_of result in it, as that memory belongs to someone
// else.
struct Datum {
    gnutls_datum_t value{};
    ~Datum() { gnutls_free(value.data); }
};

using Certificate = std::unique_ptr<gnutls_x509_crt_int, decltype(&gnutls_x509_crt_deinit)>;
using PrivateKey = std::unique_ptr<gnutls_x509_privkey_int, decltype(&gnutls_x509_privkey_deinit)>;

Certificate import_certificate(ByteView der) {
    gnutls_x509_crt_t crt;
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    // Takes ownership before the import, so the handle is released on the failure path as well.
    Certificate owned(crt, gnutls_x509_crt_deinit);
    const auto datum = datum_of(der);
    // A refused import yields an empty holder rather than a test failure, which leaves the caller
    // to assert on it.
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_DER) != 0) return {nullptr, gnutls_x509_crt_deinit};
    return owned;
}

PrivateKey import_key(ByteView der) {
    gnutls_x509_privkey_t key;
    EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
    PrivateKey owned(key, gnutls_x509_privkey_deinit);
    const auto datum = datum_of(der);
    // The key is expected as unencrypted PKCS #8 in DER, hence the null password and the plain
    // flag.
    if (gnutls_x509_privkey_import_pkcs8(key, &datum, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN) != 0) {
        return {nullptr, gnutls_x509_privkey_deinit};
    }
    return owned;
}

// GnuTLS's verdict on a certificate checked against itself as the only trust anchor.
unsigned self_verify(gnutls_x509_crt_t crt) {
    unsigned status = 0;
    // The device certificate is no CA and the anchor is the certificate itself: ask for the
    // signature check all the same.
    const unsigned flags = GNUTLS_VERIFY_DO_NOT_ALLOW_SAME | GNUTLS_VERIFY_DISABLE_CA_SIGN;
    // The return value only says that the check could run. The verdict is in status, where 0 means
    // no complaint and set bits name the reasons.
    EXPECT_EQ(gnutls_x509_crt_verify(crt, &crt, 1, flags, &status), 0);
    return status;
}

TEST(GnuTls, ImportsTheDeviceCertificateAndChecksItsSignature) {
    const auto identity = test::identity_of(test::kSeedA);
    const auto made = build_certificate(identity);
    const auto crt = import_certificate(made.certificate);
    ASSERT_TRUE(crt);

    EXPECT_EQ(gnutls_x509_crt_get_version(crt.get()), 3);
    EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), nullptr), GNUTLS_PK_EDDSA_ED25519);
    EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_EDDSA_ED25519);
    gnutls_ecc_curve_t curve;
    // An Ed25519 public key is a single value, which GnuTLS returns in x; y is only there because
    // the call asks for it.
    Datum x, y;
    ASSERT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, &x.value, &y.value), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_ED25519);
    EXPECT_EQ(bytes_of(x.value), test::from_hex(test::kKeyA));

    unsigned char serial[32];
    // Goes in as the buffer's size and comes back as the serial's real length.
    std::size_t serial_size = sizeof serial;
    ASSERT_EQ(gnutls_x509_crt_get_serial(crt.get(), serial, &serial_size), 0);
    // The serial is read straight from the DER as the 16 bytes at offsets 13 to 28. If
    // build_certificate changes its layout before that point, these offsets must move too.
    EXPECT_EQ(Bytes(serial, serial + serial_size), Bytes(made.certificate.begin() + 13, made.certificate.begin() + 29));
    EXPECT_EQ(gnutls_x509_crt_check_hostname(crt.get(), "corvane"), 1u);

    EXPECT_EQ(self_verify(crt.get()), 0u);

    auto tampered = made.certificate;
    // Flipping a bit of the signature leaves the DER structure intact, so the import below still
    // succeeds and only the verification can notice.
    tampered[200] ^= 0x01;  // inside the signature
    const auto bad = import_certificate(tampered);
    ASSERT_TRUE(bad);
    // Tests one bit instead of the whole value, because GnuTLS can set other bits along with it.
    EXPECT_NE(self_verify(bad.get()) & GNUTLS_CERT_SIGNATURE_FAILURE, 0u);
}

TEST(GnuTls, ImportsTheKeyAndDerivesTheSamePublicKey) {
    const auto identity = test::identity_of(test::kSeedB);
    const auto made = build_certificate(identity);
    const auto key = import_key(made.private_key.view());
    ASSERT_TRUE(key);
    EXPECT_EQ(gnutls_x509_privkey_get_pk_algorithm(key.get()), GNUTLS_PK_EDDSA_ED25519);

    gnutls_ecc_curve_t curve;
    // Here x receives the public key and k the private seed, both compared with the known test
    // values below.
    Datum x, y, k;
    ASSERT_EQ(gnutls_x509_privkey_export_ecc_raw(key.get(), &curve, &x.value, &y.value, &k.value), 0);
    EXPECT_EQ(curve, GNUTLS_ECC_CURVE_ED25519);
    EXPECT_EQ(bytes_of(x.value), test::from_hex(test::kKeyB)) << "GnuTLS made the public key from the seed itself";
    EXPECT_EQ(bytes_of(k.value), test::from_hex(test::kSeedB));

    // GnuTLS signs as the identity does (Ed25519 is deterministic).
    gnutls_privkey_t signer;
    ASSERT_EQ(gnutls_privkey_init(&signer), 0);
    // With flags 0 the signer refers to the imported key instead of copying it, so the key must
    // live until the signer is released.
    ASSERT_EQ(gnutls_privkey_import_x509(signer, key.get(), 0), 0);
    const Bytes message = {'c', 'o', 'r', 'v', 'a', 'n', 'e'};
    const auto data = datum_of(message);
    Datum signature;
    ASSERT_EQ(gnutls_privkey_sign_data2(signer, GNUTLS_SIGN_EDDSA_ED25519, 0, &data, &signature.value), 0);
    gnutls_privkey_deinit(signer);
    const auto ours = identity.sign(message);
    EXPECT_EQ(bytes_of(signature.value), Bytes(ours.begin(), ours.end()));

    gnutls_certificate_credentials_t credentials;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&credentials), 0);
    const auto certificate = datum_of(made.certificate);
    const auto private_key = datum_of(made.private_key.view());
    // A negative result means failure, which includes a key that doesn't belong to the
    // certificate; zero or more is a pass.
    EXPECT_GE(gnutls_certificate_set_x509_key_mem2(credentials, &certificate, &private_key, GNUTLS_X509_FMT_DER,
                                                   nullptr, 0),
              0)
        << "the certificate and key are a pair";
    gnutls_certificate_free_credentials(credentials);
}

// A certificate GnuTLS makes itself, for a key of the given kind.
Bytes gnutls_certificate(gnutls_x509_privkey_t key) {
    // Builds a self-signed certificate whose serial, names and dates are set here, unlike those of
    // a device certificate. Subject and issuer are both "elsewhere", 9 bytes long, and the
    // certificate signs itself with the key it carries.
    gnutls_x509_crt_t crt;
    EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
    const unsigned char serial[] = {0x01, 0x02};
    gnutls_x509_crt_set_version(crt, 3);
    gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    gnutls_x509_crt_set_activation_time(crt, 0);
    gnutls_x509_crt_set_expiration_time(crt, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION);
    gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "elsewhere", 9);
    gnutls_x509_crt_set_issuer_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "elsewhere", 9);
    gnutls_x509_crt_set_key(crt, key);
    gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "elsewhere", 9, GNUTLS_FSAN_SET);
    // Ed25519 fixes its own hash, which GnuTLS names as SHA-512.
    const auto digest = gnutls_x509_privkey_get_pk_algorithm(key) == GNUTLS_PK_EDDSA_ED25519 ? GNUTLS_DIG_SHA512
                                                                                           : GNUTLS_DIG_SHA256;
    // Must come after the setters above, since the signature covers the fields as they stand now.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, digest, 0), 0);
    Datum der;
    EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der.value), 0);
    gnutls_x509_crt_deinit(crt);
    // Copies the bytes out before der is destroyed and frees GnuTLS's buffer.
    return bytes_of(der.value);
}

// Wraps the identity's own key in a foreign certificate and expects the same device id, so the id
// depends on the key and not on the names or serial around it. A P-256 certificate then shows what
// happens when there is no Ed25519 key to find.
TEST(GnuTls, KeyWalkReadsCertificatesGnuTlsMakes) {
    const auto identity = test::identity_of(test::kSeedC);
    const auto ed25519 = import_key(build_certificate(identity).private_key.view());
    ASSERT_TRUE(ed25519);
    const auto certificate = gnutls_certificate(ed25519.get());
    EXPECT_NE(certificate.size(), 252u);
    EXPECT_EQ(ed25519_key_from_cert(certificate), identity.device_id());
    EXPECT_EQ(check_peer_certificate(identity.device_id(), certificate), identity.device_id());

    gnutls_x509_privkey_t p256;
    ASSERT_EQ(gnutls_x509_privkey_init(&p256), 0);
    ASSERT_EQ(gnutls_x509_privkey_generate(p256, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
              0);
    const auto ecdsa_certificate = gnutls_certificate(p256);
    gnutls_x509_privkey_deinit(p256);
    EXPECT_EQ(ed25519_key_from_cert(ecdsa_certificate), std::nullopt);
    // A key of the wrong type is reported as BadEncoding, not as an unexpected device id, because
    // no id could be read to compare.
    EXPECT_EQ(check_peer_certificate(identity.device_id(), ecdsa_certificate),
              std::unexpected(CertificateRefusal::BadEncoding));
}

// One end of a TLS 1.3 handshake on a socket, trusting only what DeviceVerifier accepts.
class TlsEnd {
public:
    // Prepares the session completely but sends nothing until handshake is called. The socket is
    // only borrowed: the caller closes it after this object is gone.
    TlsEnd(bool server, const Identity& identity, std::optional<DeviceId> expected, int socket)
        : made_(build_certificate(identity)), verifier_(expected) {
        EXPECT_EQ(gnutls_certificate_allocate_credentials(&credentials_), 0);
        const auto certificate = datum_of(made_.certificate);
        const auto key = datum_of(made_.private_key.view());
        EXPECT_GE(gnutls_certificate_set_x509_key_mem2(credentials_, &certificate, &key, GNUTLS_X509_FMT_DER, nullptr, 0),
                  0);
        // Puts the decision in verify, which GnuTLS calls during the handshake once the peer's
        // certificate has arrived. No trust anchors are loaded.
        gnutls_certificate_set_verify_function(credentials_, &TlsEnd::verify);
        EXPECT_EQ(gnutls_init(&session_, server ? GNUTLS_SERVER : GNUTLS_CLIENT), 0);
        // Removes all protocol versions and adds back TLS 1.3 alone, so the two ends can't settle
        // on an older one.
        EXPECT_EQ(gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr), 0);
        EXPECT_EQ(gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_), 0);
        // A server doesn't ask for a client certificate by default. Without this line the host
        // would have nothing to check the client by.
        if (server) gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUIRE);
        // Lets the static callback find its object again. The session keeps this address, so a
        // TlsEnd must stay where it was built.
        gnutls_session_set_ptr(session_, this);
        gnutls_transport_set_int(session_, socket);
        gnutls_handshake_set_timeout(session_, 10'000);
    }
    ~TlsEnd() {
        // The session refers to the credentials, so it has to go first.
        gnutls_deinit(session_);
        gnutls_certificate_free_credentials(credentials_);
    }

    // Repeats the call while GnuTLS reports a non-fatal condition such as an interruption. It ends
    // with 0 on success or a negative code on a fatal error.
    int handshake() {
        int result;
        do {
            result = gnutls_handshake(session_);
        } while (result < 0 && gnutls_error_is_fatal(result) == 0);
        return result;
    }

    // Set by verify along with accepted below, one or the other. Both stay empty if the handshake
    // fails before a certificate is judged.
    std::optional<CertificateRefusal> refusal;
    std::optional<DeviceId> accepted;

private:
    // GnuTLS takes a plain function pointer, so this is static and gets its object from the
    // session pointer. Returning anything but 0 aborts the handshake.
    static int verify(gnutls_session_t session) {
        auto& self = *static_cast<TlsEnd*>(gnutls_session_get_ptr(session));
        unsigned count = 0;
        const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
        // An empty chain counts as BadEncoding, and chain is then not touched. Otherwise only the
        // first entry, the peer's own certificate, is checked.
        const auto result = count == 0 ? std::expected<DeviceId, CertificateRefusal>(
                                             std::unexpected(CertificateRefusal::BadEncoding))
                                       : self.verifier_.check(ByteView(chain[0].data, chain[0].size));
        if (!result) {
            self.refusal = result.error();
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        self.accepted = *result;
        return 0;
    }

    DeviceCertificate made_;
    DeviceVerifier verifier_;
    gnutls_certificate_credentials_t credentials_{};
    gnutls_session_t session_{};
};

struct HandshakeResult {
    int client;
    int server;
};

// Both ends must run at the same time, since each blocks waiting for the other's messages; the
// server gets a thread and the client stays on the caller's. They write different members of
// result, and the join comes before it is read.
HandshakeResult handshake(TlsEnd& client, TlsEnd& server, int client_socket, int server_socket) {
    HandshakeResult result{};
    std::thread server_thread([&] {
        result.server = server.handshake();
        // A failed end stops talking, so the other end sees the connection go instead of waiting.
        if (result.server < 0) shutdown(server_socket, SHUT_RDWR);
    });
    result.client = client.handshake();
    // Shuts the connection down but leaves the descriptor open, because the caller still has to
    // close it.
    if (result.client < 0) shutdown(client_socket, SHUT_RDWR);
    server_thread.join();
    return result;
}

TEST(GnuTls, Tls13HandshakeTrustsExactlyThePinnedKeys) {
    const auto client_identity = test::identity_of(test::kSeedA);
    const auto host_identity = test::identity_of(test::kSeedB);
    // The id of a third key, held by neither end, so pinning it must make the check fail.
    const auto other = test::id_of(test::kKeyC);

    struct Case {
        const char* what;
        std::optional<DeviceId> client_expects;
        std::optional<DeviceId> host_expects;
        bool succeeds;
        std::optional<CertificateRefusal> client_refusal;
        std::optional<CertificateRefusal> host_refusal;
    };
    // An absent expected id admits nobody, and the refusal is the same UnexpectedDeviceId as for a
    // wrong one. When the client refuses, the host records nothing, because the client stops
    // before sending its own certificate.
    const Case cases[] = {
        {"both pinned to each other", host_identity.device_id(), client_identity.device_id(), true, {}, {}},
        {"the client expects another host", other, client_identity.device_id(), false,
         CertificateRefusal::UnexpectedDeviceId, {}},
        {"the host admitted another device", host_identity.device_id(), other, false, {},
         CertificateRefusal::UnexpectedDeviceId},
        {"the host's standing configuration admits nobody", host_identity.device_id(), std::nullopt, false, {},
         CertificateRefusal::UnexpectedDeviceId},
    };
    for (const auto& c : cases) {
        int sockets[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
        {
            // The inner block destroys both sessions before the sockets they use are closed.
            TlsEnd client(false, client_identity, c.client_expects, sockets[0]);
            TlsEnd server(true, host_identity, c.host_expects, sockets[1]);
            const auto result = handshake(client, server, sockets[0], sockets[1]);
            // Both results are needed: in TLS 1.3 the client can finish before the host has judged
            // its certificate, so a host's refusal may still leave the client with 0.
            EXPECT_EQ(result.client == 0 && result.server == 0, c.succeeds)
                << c.what << ": client " << gnutls_strerror(result.client) << ", host " << gnutls_strerror(result.server);
            EXPECT_EQ(client.refusal, c.client_refusal) << c.what;
            EXPECT_EQ(server.refusal, c.host_refusal) << c.what;
            if (c.succeeds) {
                EXPECT_EQ(client.accepted, host_identity.device_id());
                EXPECT_EQ(server.accepted, client_identity.device_id());
            }
        }
        close(sockets[0]);
        close(sockets[1]);
    }
}

}  // namespace
}  // namespace corvane::link
