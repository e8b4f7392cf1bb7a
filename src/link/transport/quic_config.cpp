/*
 * Builds the shared, immutable configurations that link connections are made from. The client and
 * host entry points both go through link_config, which builds a fresh device certificate, picks
 * stream limits and the migration setting by role, and hands the result to QuicConfig::make. That
 * function loads the priority string and certificate into GnuTLS objects, which the QuicConfig
 * owns and its destructor frees. A refusal by GnuTLS travels back as an Error and reaches the
 * callers as an invalid ConnectError carrying its text.
 */
#include "transport/quic_config.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "identity/certificate.hpp"

namespace corvane::link {

std::shared_ptr<const TransportConfig> transport_config(std::uint64_t peer_bidi_streams,
                                                        std::uint64_t peer_uni_streams) {
    auto config = std::make_shared<TransportConfig>();
    config->peer_bidi_streams = peer_bidi_streams;
    config->peer_uni_streams = peer_uni_streams;
    return config;
}

namespace {

// The datum points into `bytes` and copies nothing, so the bytes must outlive the GnuTLS call that
// takes it. The cast is needed because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(std::span<const std::uint8_t> bytes) {
    return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

std::unexpected<Error> tls_setup_error(int code) { return fail("TLS setup: {}", gnutls_strerror(code)); }

}  // namespace

Result<std::shared_ptr<const QuicConfig>> QuicConfig::make(QuicConfigParams params) {
    // Owned from the start, so each early return below runs the destructor, which frees just the
    // handles that were already set.
    std::shared_ptr<QuicConfig> config(new QuicConfig());
    config->role_ = params.role;
    config->transport_ = std::move(params.transport);
    config->refuse_migration_ = params.refuse_migration;
    config->alpn_ = std::move(params.alpn);
    config->verifier_ = std::move(params.verifier);

    const char* error_position = nullptr;
    int rv = gnutls_priority_init2(&config->priority_, params.tls_priority.c_str(), &error_position, 0);
    if (rv < 0) return tls_setup_error(rv);

    rv = gnutls_certificate_allocate_credentials(&config->credentials_);
    if (rv < 0) return tls_setup_error(rv);
    // With no certificate the credentials stay empty and the private key is not looked at.
    if (params.certificate.empty()) return config;
    const gnutls_datum_t certificate = datum(params.certificate);
    const gnutls_datum_t key = datum(params.private_key);
    rv = gnutls_certificate_set_x509_key_mem2(config->credentials_, &certificate, &key, GNUTLS_X509_FMT_DER,
                                              nullptr, GNUTLS_PKCS_PLAIN);
    if (rv < 0) return tls_setup_error(rv);
    return config;
}

QuicConfig::~QuicConfig() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
    if (priority_) gnutls_priority_deinit(priority_);
}

namespace {

std::expected<std::shared_ptr<const QuicConfig>, ConnectError> link_config(QuicRole role, const Identity& identity,
                                                                           std::optional<DeviceId> peer) {
    // A new certificate for every configuration; its key is wiped when `made` goes.
    const DeviceCertificate made = build_certificate(identity);
    QuicConfigParams params;
    params.role = role;
    // The certificate and key are views into `made`, which therefore has to stay alive until
    // make() returns.
    params.certificate = made.certificate;
    params.private_key = made.private_key.view();
    params.verifier = std::make_shared<const DeviceVerifier>(peer);
    params.transport = role == QuicRole::Client ? transport_config(0, 64) : transport_config(1, 0);
    params.refuse_migration = role == QuicRole::Server;
    auto config = QuicConfig::make(std::move(params));
    if (!config) return std::unexpected(ConnectError::invalid(config.error().message()));
    return *config;
}

}  // namespace

std::expected<std::shared_ptr<const QuicConfig>, ConnectError> client_quic_config(const Identity& identity,
                                                                                  const DeviceId& host) {
    return link_config(QuicRole::Client, identity, host);
}

std::expected<std::shared_ptr<const QuicConfig>, ConnectError> host_quic_config(const Identity& identity,
                                                                                std::optional<DeviceId> device) {
    return link_config(QuicRole::Server, identity, device);
}

}  // namespace corvane::link
