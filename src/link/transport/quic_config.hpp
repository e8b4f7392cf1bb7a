#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/base/error.hpp"
#include "corvane/link/connect_error.hpp"
#include "corvane/link/device_id.hpp"
#include "corvane/link/identity.hpp"
#include "identity/device_verifier.hpp"

struct gnutls_certificate_credentials_st;
struct gnutls_priority_st;

namespace corvane::link {

// The one application protocol a link connection speaks.
inline constexpr std::string_view kLinkAlpn = "corvane/1";

// TLS 1.3 alone, with its three suites and three groups in order of preference, and Ed25519 as
// the only signature scheme (both devices' certificates are Ed25519). No middlebox compatibility
// mode: QUIC has no use for it.
inline constexpr std::string_view kLinkTlsPriority =
    "NONE:+VERS-TLS1.3:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+SIGN-EDDSA-ED25519:+CTYPE-X509:+COMP-NULL:"
    "%DISABLE_TLS13_COMPAT_MODE";

// The transport settings both ends share; only the stream limits differ between them.
struct TransportConfig {
    // How many streams of each kind the peer may have open at once.
    std::uint64_t peer_bidi_streams = 0;
    std::uint64_t peer_uni_streams = 0;
    std::chrono::milliseconds idle_timeout{20'000};
    // Well inside the idle time-out, so that a quiet but live connection stays open.
    std::chrono::milliseconds keep_alive_interval{4'000};
    // Received datagrams that wait unread beyond this many bytes are dropped.
    std::size_t datagram_receive_buffer = 1'048'576;
    // Off: packets keep the initial size for the life of the connection; the relay path under
    // the mux has no path MTU to find.
    bool path_mtu_discovery = false;
};

// The shared transport settings, given how many bidirectional and unidirectional streams the
// peer may open.
std::shared_ptr<const TransportConfig> transport_config(std::uint64_t peer_bidi_streams,
                                                        std::uint64_t peer_uni_streams);

enum class QuicRole : std::uint8_t { Client, Server };

// What a QUIC configuration is made of. The certificate and key are borrowed: they go into the
// TLS credentials at once.
struct QuicConfigParams {
    QuicRole role = QuicRole::Client;
    std::span<const std::uint8_t> certificate;  // DER, the one certificate of the chain; none if empty
    std::span<const std::uint8_t> private_key;  // PKCS#8 DER
    // Runs on the peer's end-entity certificate while the handshake runs, in both roles.
    std::shared_ptr<const DeviceVerifier> verifier;
    std::shared_ptr<const TransportConfig> transport;
    // Refused migration: the mux moves packets between paths beneath QUIC, so a peer that
    // seems to move is not to be followed. Set by the host.
    bool refuse_migration = false;
    // The protocols offered, in order; empty leaves the extension out (a test's client that
    // offers none).
    std::vector<std::string> alpn{std::string(kLinkAlpn)};
    std::string tls_priority{kLinkTlsPriority};
};

// A client or server configuration of link connections: TLS credentials, the peer check, the
// protocol list and transport settings. Immutable once made; shared by the connections made
// from it.
class QuicConfig {
public:
    // Fails with "TLS setup: {}" and the TLS layer's text when it refuses a part.
    static Result<std::shared_ptr<const QuicConfig>> make(QuicConfigParams params);

    ~QuicConfig();
    QuicConfig(const QuicConfig&) = delete;
    QuicConfig& operator=(const QuicConfig&) = delete;

    QuicRole role() const { return role_; }
    const TransportConfig& transport() const { return *transport_; }
    bool refuse_migration() const { return refuse_migration_; }
    const std::vector<std::string>& alpn() const { return alpn_; }
    const DeviceVerifier& verifier() const { return *verifier_; }

    gnutls_certificate_credentials_st* credentials() const { return credentials_; }
    gnutls_priority_st* priority() const { return priority_; }

private:
    QuicConfig() = default;

    QuicRole role_ = QuicRole::Client;
    std::shared_ptr<const TransportConfig> transport_;
    bool refuse_migration_ = false;
    std::vector<std::string> alpn_;
    std::shared_ptr<const DeviceVerifier> verifier_;
    gnutls_certificate_credentials_st* credentials_ = nullptr;
    gnutls_priority_st* priority_ = nullptr;
};

// The configuration of one connection attempt to a host: this device's certificate, the host's
// key pinned, streams as the client allows them (0 bidirectional, 64 unidirectional).
std::expected<std::shared_ptr<const QuicConfig>, ConnectError> client_quic_config(const Identity& identity,
                                                                                  const DeviceId& host);

// The host's server configuration, pinned to one admitted device, or to none for the standing
// configuration of its endpoint, which completes no handshake at all. Client certificates are
// mandatory; the client may open one bidirectional stream and no unidirectional one.
std::expected<std::shared_ptr<const QuicConfig>, ConnectError> host_quic_config(const Identity& identity,
                                                                                std::optional<DeviceId> device);

}  // namespace corvane::link
