// Every use of ngtcp2 in the program is in this file.
#include "transport/quic_connection.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/random.hpp"
#include "corvane/base/log.hpp"
#include "identity/certificate.hpp"
#include "corvane/base/invariant.hpp"

namespace corvane::link {

namespace {

// Flow-control windows. ngtcp2 starts every window at 0, so nothing would move without them.
// The connection window bounds what a peer may have in flight towards us across all streams
// (and so the memory a slow reader can make us hold); auto-tuning widens it up to the ceiling
// when the reader keeps up and the round trip asks for more. A stream starts at 2 MiB, enough for
// a large keyframe to flow without waiting for window updates on a LAN, and may grow to 8 MiB.
constexpr std::uint64_t kConnectionWindow = 8 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindowCeiling = 24 * 1024 * 1024;
// Four streams that fill their first 2 MiB use up the whole 8 MiB connection window, so with many
// streams the connection window is the one that binds.
constexpr std::uint64_t kStreamWindow = 2 * 1024 * 1024;
constexpr std::uint64_t kStreamWindowCeiling = 8 * 1024 * 1024;

// Accept any datagram frame that fits a packet; what we send is capped at kMaxDatagramSize.
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
// Datagrams waiting to be sent beyond this many bytes push out the oldest: a late datagram
// (pointer motion, sound) is worth less than a new one.
constexpr std::size_t kDatagramSendBuffer = 1'048'576;

// QUIC version 1 allows at most 20 bytes, and wants at least 8 in the destination ID a client
// invents for its first packet; 16 satisfies both uses of random_cid().
constexpr std::size_t kConnectionIdLength = 16;
// How many pieces of one stream go into one write call.
constexpr std::size_t kMaxVectors = 16;

// ngtcp2 has no clock of its own: it compares the nanosecond counts it is given. Every time passed
// to it has to come through here from the same clock, or its timers mean nothing.
ngtcp2_tstamp timestamp(QuicTime time) {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count());
}

// The inverse of timestamp(), for expiry times that ngtcp2 hands back. A clock coarser than a
// nanosecond loses the remainder.
QuicTime time_of(ngtcp2_tstamp ts) {
    return QuicTime(std::chrono::duration_cast<QuicClock::duration>(std::chrono::nanoseconds(ts)));
}

ngtcp2_duration duration(std::chrono::nanoseconds value) { return static_cast<ngtcp2_duration>(value.count()); }

// Connection IDs and reset tokens must be unpredictable, and ngtcp2's `rand` callback returns void
// and so cannot report a failure. Stopping the process is the one way not to go on with bytes that
// were never filled in.
void fill_random(std::uint8_t* out, std::size_t size) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) {
        log::error("corvane", "the system random generator works");
        std::abort();
    }
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid{};
    cid.datalen = kConnectionIdLength;
    fill_random(cid.data, cid.datalen);
    return cid;
}

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// How this end behaves locally; the peer is not told these values. The two ceilings switch on
// window auto-tuning up to their size.
ngtcp2_settings settings_for(const TransportConfig& transport, QuicTime now) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp(now);
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.max_window = kConnectionWindowCeiling;
    settings.max_stream_window = kStreamWindowCeiling;
    settings.no_pmtud = transport.path_mtu_discovery ? 0 : 1;
    return settings;
}

// What this end announces to the peer: how much the peer may send and how many streams it may
// open. These are limits on the peer, while our own sending is bound by what the peer announces in
// turn.
ngtcp2_transport_params params_for(const QuicConfig& config) {
    const TransportConfig& transport = config.transport();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = kConnectionWindow;
    // "Local" is a bidirectional stream that this end opened and "remote" one that the peer
    // opened. Both need a window, since data can arrive on either.
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = kStreamWindow;
    params.initial_max_streams_bidi = transport.peer_bidi_streams;
    params.initial_max_streams_uni = transport.peer_uni_streams;
    // QUIC uses the smaller of the two ends' idle time-outs, so a peer can shorten this one but
    // not lengthen it.
    params.max_idle_timeout = duration(transport.idle_timeout);
    // A value above zero is also what tells the peer that datagram frames are accepted at all.
    params.max_datagram_frame_size = kMaxDatagramFrameSize;
    params.disable_active_migration = config.refuse_migration() ? 1 : 0;
    return params;
}

}  // namespace

// The library handles of one connection. They live on the heap behind tls_, because GnuTLS keeps
// the address of conn_ref and that address must not change.
struct QuicConnection::Tls {
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    ngtcp2_crypto_conn_ref conn_ref{};
    ngtcp2_path_storage path{};

    ~Tls() {
        // The connection holds the session as its native TLS handle, so it goes first. Either
        // pointer may still be null if start() failed part of the way.
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
    }
};

// The C callbacks of ngtcp2 and GnuTLS, each turning into a step of the connection.
struct QuicConnection::Callbacks {
    // `user_data` is the `this` pointer given to ngtcp2 and to conn_ref in start() and
    // start_tls(). The object must therefore stay at one address, which holds because connect()
    // and accept() create it behind a unique_ptr.
    static QuicConnection& self(void* user_data) { return *static_cast<QuicConnection*>(user_data); }

    // The ngtcp2 crypto helpers get from a GnuTLS session to its connection through this: session
    // pointer, conn_ref, QuicConnection, conn.
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data).tls_->conn; }

    static void rand(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) { fill_random(dest, size); }

    // ngtcp2 asks for further IDs of this end, to announce to the peer. The ID and its stateless
    // reset token are independent random bytes, and the token is not kept on our side.
    static int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cid_length,
                                     void*) {
        cid->datalen = cid_length;
        fill_random(cid->data, cid_length);
        fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }

    // A server is done when its handshake completes; a client waits for the server's
    // confirmation, which also says that the server accepted this device's certificate.
    static int handshake_completed(ngtcp2_conn* conn, void* user_data) {
        if (ngtcp2_conn_is_server(conn)) self(user_data).report_handshake();
        return 0;
    }

    static int handshake_confirmed(ngtcp2_conn* conn, void* user_data) {
        if (!ngtcp2_conn_is_server(conn)) self(user_data).report_handshake();
        return 0;
    }

    // The bytes are copied because ngtcp2's buffer is valid just during the callback. The peer
    // gets no new credit here: the windows open again when the reader calls consume(), so unread
    // events stay bounded by the flow-control windows.
    static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                const std::uint8_t* data, std::size_t size, void* user_data, void*) {
        self(user_data).push_event(StreamData{id, std::vector<std::uint8_t>(data, data + size),
                                              (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0});
        return 0;
    }

    // ngtcp2 reports acknowledged data in order and without gaps, so `offset + size` is the end of
    // a prefix that the peer has in full. If 1,000 bytes were acknowledged before and 500 more are
    // now, acknowledge() gets 1,500.
    static int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                                        void* user_data, void*) {
        auto& streams = self(user_data).send_streams_;
        // The entry can be gone already, as stream_close erases it.
        if (const auto it = streams.find(id); it != streams.end()) it->second.acknowledge(offset + size);
        return 0;
    }

    // ngtcp2 calls this for streams the peer opens; open_stream() makes the entry for our own. A
    // unidirectional stream of the peer has no sending side here, so it gets no SendStream.
    static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
        auto& connection = self(user_data);
        if (ngtcp2_is_bidi_stream(id)) connection.send_streams_.try_emplace(id);
        connection.push_event(StreamOpened{id});
        return 0;
    }

    // The peer's stream limit is "open at once": a closed stream of the peer gives its place
    // back, or the peer could never open more than the first few streams.
    static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                            void* user_data, void*) {
        auto& connection = self(user_data);
        // Frees the chunks that were still held. From here on write() answers "the stream is
        // closed".
        connection.send_streams_.erase(id);
        if (!ngtcp2_conn_is_local_stream(conn, id)) {
            if (ngtcp2_is_bidi_stream(id)) {
                ngtcp2_conn_extend_max_streams_bidi(conn, 1);
            } else {
                ngtcp2_conn_extend_max_streams_uni(conn, 1);
            }
        }
        std::optional<std::uint64_t> reason;
        // Without this flag the code carries no meaning, so a plain end is reported with no reason
        // instead of with code 0.
        if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) reason = code;
        connection.push_event(StreamClosed{id, reason});
        return 0;
    }

    static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                            void*) {
        self(user_data).push_event(StreamReset{id, code});
        return 0;
    }

    // Datagrams have no flow control, so this byte limit is what bounds the memory they take. With
    // the default of 1,048,576 and 1,048,000 bytes waiting, a datagram of 500 bytes is kept and
    // one of 1,000 is dropped. next_event() gives the bytes back.
    static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                             void* user_data) {
        auto& connection = self(user_data);
        if (connection.received_datagram_bytes_ + size > connection.config_->transport().datagram_receive_buffer) {
            // Dropping is not an error: a non-zero return would fail the whole connection.
            return 0;
        }
        connection.received_datagram_bytes_ += size;
        connection.push_event(DatagramReceived{std::vector<std::uint8_t>(data, data + size)});
        return 0;
    }

    // Runs when the peer raises its limit on our streams, of either kind. The event does not say
    // which kind, so its receiver has to ask streams_left().
    static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
        self(user_data).push_event(StreamsAvailable{});
        return 0;
    }

    // This just leaves a mark. The read that triggered it then ends with NGTCP2_ERR_DRAINING, and
    // on_error() uses the mark to tell a reset from an ordinary close by the peer.
    static int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
        self(user_data).stateless_reset_ = true;
        return 0;
    }

    // The entries ending in `_cb` are ngtcp2's ready-made GnuTLS helpers; the others are the
    // functions above. Only the ones that start the handshake depend on the role: a server derives
    // the first keys from the client's Initial packet, while a client sends that packet and may be
    // answered with a Retry.
    static ngtcp2_callbacks table(bool server) {
        ngtcp2_callbacks callbacks{};
        if (server) {
            callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        } else {
            callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
            callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
        }
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.rand = rand;
        callbacks.get_new_connection_id = get_new_connection_id;
        callbacks.handshake_completed = handshake_completed;
        callbacks.handshake_confirmed = handshake_confirmed;
        callbacks.recv_stream_data = recv_stream_data;
        callbacks.acked_stream_data_offset = acked_stream_data_offset;
        callbacks.stream_open = stream_open;
        callbacks.stream_close = stream_close;
        callbacks.stream_reset = stream_reset;
        callbacks.recv_datagram = recv_datagram;
        callbacks.recv_stateless_reset = recv_stateless_reset;
        callbacks.extend_max_local_streams_bidi = extend_max_local_streams;
        callbacks.extend_max_local_streams_uni = extend_max_local_streams;
        return callbacks;
    }

    // The server's check of the client's hello. GnuTLS's mandatory protocol refuses a client
    // that offers only other protocols, but lets one that offers none at all go on: that one is
    // refused here, before the server says anything more, with the same alert.
    static int check_client_hello(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto& connection = self(ref->user_data);
        if (connection.alpn_agreed()) return 0;
        // The alert that goes to the peer has no room for our own wording. on_error() takes this
        // text as the close reason in place of ngtcp2's general message.
        connection.refusal_ = "no application protocol";
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    }

    // GnuTLS's certificate check, in both roles: the device-key check on the peer's end-entity
    // certificate, and on the client also the protocol the server chose (a client that offers
    // none, as a test's does, has none to check).
    static int verify_peer(gnutls_session_t session) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto& connection = self(ref->user_data);
        // The server made the same check in check_client_hello, so it is not repeated for that
        // role.
        if (connection.config_->role() == QuicRole::Client && !connection.config_->alpn().empty() &&
            !connection.alpn_agreed()) {
            connection.refusal_ = "no application protocol";
            return GNUTLS_E_NO_APPLICATION_PROTOCOL;
        }
        unsigned count = 0;
        const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
        if (certificates == nullptr || count == 0) {
            connection.refusal_ = "no certificate";
            return GNUTLS_E_NO_CERTIFICATE_FOUND;
        }
        // Entry 0 is the peer's own certificate. Others it may have sent are ignored: trust rests
        // on the device key and not on a chain.
        const auto verdict = connection.config_->verifier().check({certificates[0].data, certificates[0].size});
        if (!verdict) {
            connection.refusal_ = std::string(refusal_text(verdict.error()));
            // A negative result makes GnuTLS fail the handshake, which comes back from ngtcp2 as
            // NGTCP2_ERR_CRYPTO and is turned into a close by on_error().
            return GNUTLS_E_CERTIFICATE_ERROR;
        }
        return 0;
    }
};

QuicConnection::QuicConnection(std::shared_ptr<const QuicConfig> config)
    : config_(std::move(config)), tls_(std::make_unique<Tls>()) {}

QuicConnection::~QuicConnection() = default;

Result<std::unique_ptr<QuicConnection>> QuicConnection::connect(std::shared_ptr<const QuicConfig> config,
                                                                const QuicAddress& local, const QuicAddress& remote,
                                                                std::string_view server_name, QuicTime now) {
    if (config->role() != QuicRole::Client) return fail("a server configuration cannot connect");
    std::unique_ptr<QuicConnection> connection(new QuicConnection(std::move(config)));
    if (auto started = connection->start(local, remote, {}, server_name, now); !started) {
        return fail(std::move(started.error()));
    }
    return connection;
}

// ngtcp2_accept returns 0 for a packet that may start a new connection. It reads the header and
// needs no connection, so this can run on any incoming bytes.
bool QuicConnection::is_initial(std::span<const std::uint8_t> packet) {
    ngtcp2_pkt_hd header;
    return ngtcp2_accept(&header, packet.data(), packet.size()) == 0 && header.type == NGTCP2_PKT_INITIAL;
}

// Answers a first packet with "connection refused" without creating a connection. The result is
// empty when the packet is not a valid first one or no answer could be written, and then nothing
// is to be sent.
std::vector<std::uint8_t> QuicConnection::refusal(std::span<const std::uint8_t> first_packet) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, first_packet.data(), first_packet.size()) != 0) return {};
    std::vector<std::uint8_t> packet(kMaxPacketSize);
    const ngtcp2_ssize written =
        ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid, &header.dcid,
                                             NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (written <= 0) return {};
    packet.resize(static_cast<std::size_t>(written));
    return packet;
}

Result<std::unique_ptr<QuicConnection>> QuicConnection::accept(std::shared_ptr<const QuicConfig> config,
                                                               const QuicAddress& local, const QuicAddress& remote,
                                                               std::span<const std::uint8_t> first_packet,
                                                               QuicTime now) {
    if (config->role() != QuicRole::Server) return fail("a client configuration cannot accept");
    std::unique_ptr<QuicConnection> connection(new QuicConnection(std::move(config)));
    // The first packet is handed to start(), which both reads its header to set up the connection
    // and then feeds it in as received data. The caller must not pass it to receive() again.
    if (auto started = connection->start(local, remote, first_packet, {}, now); !started) {
        return fail(std::move(started.error()));
    }
    return connection;
}

// Sets up the ngtcp2 connection, then TLS, then on a server takes in the client's first packet.
// The order matters: start_tls() attaches the session to the connection, and reading a packet
// already needs that session for the handshake.
Status QuicConnection::start(const QuicAddress& local, const QuicAddress& remote,
                             std::span<const std::uint8_t> first_packet, std::string_view server_name,
                             QuicTime now) {
    const bool server = config_->role() == QuicRole::Server;
    Tls& tls = *tls_;
    ngtcp2_path_storage_init(&tls.path, local.data(), static_cast<ngtcp2_socklen>(local.size()), remote.data(),
                             static_cast<ngtcp2_socklen>(remote.size()), nullptr);
    const ngtcp2_callbacks callbacks = Callbacks::table(server);
    const ngtcp2_settings settings = settings_for(config_->transport(), now);
    ngtcp2_transport_params params = params_for(*config_);

    // The ID by which the peer will address this end.
    const ngtcp2_cid scid = random_cid();
    int rv = 0;
    if (server) {
        ngtcp2_pkt_hd header;
        if (ngtcp2_accept(&header, first_packet.data(), first_packet.size()) != 0) {
            return fail("not the first packet of a connection");
        }
        // The server must repeat the destination ID of the client's first packet in its transport
        // parameters. The client compares it with the one it chose and breaks off the handshake if
        // it is missing or different.
        params.original_dcid = header.dcid;
        params.original_dcid_present = 1;
        // The client's source ID becomes the destination for our packets. The last argument is
        // what every callback gets back as `user_data`.
        rv = ngtcp2_conn_server_new(&tls.conn, &header.scid, &scid, &tls.path.path, header.version, &callbacks,
                                    &settings, &params, nullptr, this);
    } else {
        // The client does not know the server's ID yet, so it invents one. The keys of the first
        // packets are derived from it, and the server replaces it with an ID of its own when it
        // answers.
        const ngtcp2_cid dcid = random_cid();
        rv = ngtcp2_conn_client_new(&tls.conn, &dcid, &scid, &tls.path.path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, this);
    }
    if (rv != 0) return fail("QUIC: {}", ngtcp2_strerror(rv));
    ngtcp2_conn_set_keep_alive_timeout(tls.conn, duration(config_->transport().keep_alive_interval));

    if (auto started = start_tls(server_name); !started) return started;
    // A failure in this packet does not fail start(). The connection is still returned, and the
    // caller learns of the end through a ConnectionClosed event and sends any close packet with
    // write_packet().
    if (server) receive(first_packet, now);
    return {};
}

Status QuicConnection::start_tls(std::string_view server_name) {
    const bool server = config_->role() == QuicRole::Server;
    Tls& tls = *tls_;
    // No session tickets: a resumed session would show no certificate, and every connection
    // must prove its device key anew. Without tickets there is no 0-RTT either.
    int rv = gnutls_init(&tls.session, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_TICKETS);
    if (rv < 0) return fail("TLS setup: {}", gnutls_strerror(rv));
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(tls.session)
                : ngtcp2_crypto_gnutls_configure_client_session(tls.session);
    if (rv != 0) return fail("TLS setup: QUIC session");
    // The session refers to the credentials without copying them, so the configuration has to
    // outlive it; config_ holds a share for that purpose.
    if ((rv = gnutls_priority_set(tls.session, config_->priority())) < 0 ||
        (rv = gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, config_->credentials())) < 0) {
        return fail("TLS setup: {}", gnutls_strerror(rv));
    }
    if (server) {
        // GnuTLS does not ask clients for a certificate by default. With REQUIRE, a client that
        // presents none fails the handshake.
        gnutls_certificate_server_set_request(tls.session, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_post_client_hello_function(tls.session, Callbacks::check_client_hello);
    }
    gnutls_session_set_verify_function(tls.session, Callbacks::verify_peer);

    std::vector<gnutls_datum_t> protocols;
    for (const auto& protocol : config_->alpn()) {
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(protocol.data())),
                             static_cast<unsigned>(protocol.size())});
    }
    // An empty list leaves the extension out of the hello.
    if (!protocols.empty()) {
        // MANDATORY turns a failed match into a handshake failure. With the precedence flag, the
        // order of the server's list decides when several protocols match.
        rv = gnutls_alpn_set_protocols(tls.session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                       GNUTLS_ALPN_MANDATORY | (server ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0));
        if (rv < 0) return fail("TLS setup: {}", gnutls_strerror(rv));
    }
    if (!server) {
        rv = gnutls_server_name_set(tls.session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        if (rv < 0) return fail("TLS setup: {}", gnutls_strerror(rv));
    }

    tls.conn_ref.get_conn = Callbacks::get_conn;
    tls.conn_ref.user_data = this;
    // All the TLS callbacks find the connection through this pointer, so it has to be set before
    // the first handshake byte is handled.
    gnutls_session_set_ptr(tls.session, &tls.conn_ref);
    ngtcp2_conn_set_tls_native_handle(tls.conn, tls.session);
    return {};
}

// True if a protocol was negotiated and is one of ours. A configuration with an empty list gives
// false, so verify_peer() tests for that case first.
bool QuicConnection::alpn_agreed() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls_->session, &selected) < 0) return false;
    const std::string_view chosen = text_of(selected.data, selected.size);
    for (const auto& protocol : config_->alpn()) {
        if (protocol == chosen) return true;
    }
    return false;
}

// Reached once per role's own milestone: on completion for a server, on confirmation for a client.
// A client may thus have finished its TLS handshake in ngtcp2's eyes while handshake_completed_ is
// still false.
void QuicConnection::report_handshake() {
    handshake_completed_ = true;
    push_event(HandshakeCompleted{});
}

void QuicConnection::push_event(QuicEvent event) { events_.push_back(std::move(event)); }

// Hands out events in the order they occurred. The caller should drain them after each call that
// may push some, since nothing else empties the queue.
std::optional<QuicEvent> QuicConnection::next_event() {
    if (events_.empty()) return std::nullopt;
    QuicEvent event = std::move(events_.front());
    events_.pop_front();
    if (const auto* datagram = std::get_if<DatagramReceived>(&event)) {
        // Taking a datagram out makes room for new ones in recv_datagram. Skipping this would in
        // the end leave the limit used up for good, with every later datagram dropped.
        received_datagram_bytes_ -= datagram->bytes.size();
    }
    return event;
}

void QuicConnection::receive(std::span<const std::uint8_t> packet, QuicTime now) {
    received_bytes_ += packet.size();
    if (state_ == State::Closing) {
        // The peer has not seen our close yet: say it again, on the 1st, 2nd, 4th, 8th... packet
        // so that a peer still sending at full rate does not get a close for every packet.
        ++received_while_closing_;
        // A number is a power of two exactly when `n & (n - 1)` is 0: 4 & 3 is 0, so the 4th
        // packet is answered, and 6 & 5 is 4, so the 6th is not. The close itself goes out with
        // the next write_packet().
        if ((received_while_closing_ & (received_while_closing_ - 1)) == 0) close_packet_due_ = true;
        return;
    }
    // While draining or finished, packets are counted in the statistics and otherwise ignored.
    if (state_ != State::Open) return;
    ngtcp2_pkt_info info{};
    // The callbacks above run inside this call, so events may have been queued even when it
    // returns an error.
    const int rv =
        ngtcp2_conn_read_pkt(tls_->conn, &tls_->path.path, &info, packet.data(), packet.size(), timestamp(now));
    if (rv != 0) {
        on_error(rv, now);
        return;
    }
    // The round-trip estimate changes only with the acknowledgements a packet brings.
    ngtcp2_conn_info conn_info;
    ngtcp2_conn_get_conn_info(tls_->conn, &conn_info);
    // Stored in an atomic so that stats() can read it without touching the ngtcp2 connection.
    smoothed_rtt_ns_.store(static_cast<std::int64_t>(conn_info.smoothed_rtt), std::memory_order_relaxed);
}

// Turns an ngtcp2 error into one of three ends: a quiet drain when the peer closed, a silent
// finish when nobody should be told, or a close packet that gives the peer the error.
void QuicConnection::on_error(int error, QuicTime now) {
    // The peer closed or reset the connection. Nothing may be sent any more, so the cause is
    // copied from what the peer said and the drain begins.
    if (error == NGTCP2_ERR_DRAINING) {
        const ngtcp2_ccerr& received = *ngtcp2_conn_get_ccerr(tls_->conn);
        CloseCause cause;
        cause.kind = received.type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseCause::Kind::PeerApplication
                                                                     : CloseCause::Kind::PeerTransport;
        if (stateless_reset_) cause.kind = CloseCause::Kind::StatelessReset;
        cause.code = received.error_code;
        if (received.reason) cause.reason = std::string(text_of(received.reason, received.reasonlen));
        enter_quiet_period(State::Draining, std::move(cause), now);
        return;
    }
    if (error == NGTCP2_ERR_CLOSING) return;
    // ngtcp2 asks for the connection to be dropped without a word, so there is no close packet and
    // no quiet period.
    if (error == NGTCP2_ERR_DROP_CONN) {
        finish({CloseCause::Kind::LocalTransport, 0, ngtcp2_strerror(error)});
        return;
    }
    ngtcp2_ccerr close_error;
    ngtcp2_ccerr_default(&close_error);
    if (error == NGTCP2_ERR_CRYPTO) {
        // A TLS alert travels as the QUIC error 0x100 plus the alert's number: alert 120, for no
        // common protocol, is sent as 0x178.
        ngtcp2_ccerr_set_tls_alert(&close_error, ngtcp2_conn_get_tls_alert(tls_->conn), nullptr, 0);
    } else {
        ngtcp2_ccerr_set_liberr(&close_error, error, nullptr, 0);
    }
    // set_liberr marks an idle time-out with this type. The peer is presumed gone and QUIC ends
    // such a connection silently.
    if (close_error.type == NGTCP2_CCERR_TYPE_IDLE_CLOSE) {
        finish({CloseCause::Kind::IdleTimeout, 0, {}});
        return;
    }
    // The local cause gets the readable text; the packet to the peer carries just the code, as
    // both setters above were given no reason.
    const std::string reason = refusal_ ? *refusal_ : std::string(ngtcp2_strerror(error));
    send_close(close_error, {CloseCause::Kind::LocalTransport, close_error.error_code, reason}, now);
}

// Does nothing once the connection is ending, so a second call cannot replace the first code or
// reason.
void QuicConnection::close(std::uint64_t code, std::string_view reason, QuicTime now) {
    if (state_ != State::Open) return;
    ngtcp2_ccerr close_error;
    ngtcp2_ccerr_default(&close_error);
    ngtcp2_ccerr_set_application_error(&close_error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    send_close(close_error, {CloseCause::Kind::LocalApplication, code, std::string(reason)}, now);
}

// Writes the close packet once and keeps it in close_packet_, so that receive() can have it
// repeated without asking ngtcp2 again. It is not sent here: write_packet() hands it out when
// close_packet_due_ is set.
void QuicConnection::send_close(const ngtcp2_ccerr& close_error, CloseCause cause, QuicTime now) {
    if (state_ != State::Open) return;
    close_packet_.resize(kMaxPacketSize);
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(tls_->conn, &path.path, &info, close_packet_.data(), close_packet_.size(),
                                           &close_error, timestamp(now));
    if (written <= 0) {
        // Nothing was ever sent, so there is nobody to tell.
        close_packet_.clear();
        finish(std::move(cause));
        return;
    }
    close_packet_.resize(static_cast<std::size_t>(written));
    close_packet_due_ = true;
    enter_quiet_period(State::Closing, std::move(cause), now);
}

// Closing (this end closed) and draining (the peer closed) last three probe time-outs, long
// enough for the peer's last packets in flight to arrive and, while closing, to be answered
// with the close again.
void QuicConnection::enter_quiet_period(State state, CloseCause cause, QuicTime now) {
    state_ = state;
    // With a probe time-out of 50 ms, the period ends 150 ms from `now`.
    closing_ends_ = now + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(tls_->conn));
    // The owner hears of the close at the start of the quiet period. It still has to keep the
    // connection, its timer and its packets going until the state is Finished.
    announce_close(std::move(cause));
}

void QuicConnection::finish(CloseCause cause) {
    state_ = State::Finished;
    announce_close(std::move(cause));
}

// The first cause wins: later errors during the same ending are swallowed, so at most one
// ConnectionClosed event is pushed.
void QuicConnection::announce_close(CloseCause cause) {
    if (close_cause_) return;
    close_cause_ = cause;
    push_event(ConnectionClosed{std::move(cause)});
}

// The time at which on_timer() must be called, or nothing when no timer is needed. The answer can
// change with each packet read or written, so it has to be asked for again after those.
std::optional<QuicTime> QuicConnection::next_timer() const {
    switch (state_) {
        case State::Finished:
            return std::nullopt;
        case State::Closing:
        case State::Draining:
            return closing_ends_;
        case State::Open:
            break;
    }
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(tls_->conn);
    // ngtcp2's way of saying that no timer is set. Converted as it is, it would not fit a signed
    // time.
    if (expiry == UINT64_MAX) return std::nullopt;
    return time_of(expiry);
}

void QuicConnection::on_timer(QuicTime now) {
    if (state_ == State::Finished) return;
    if (state_ != State::Open) {
        // The quiet period ends without an event, since ConnectionClosed was pushed when it began.
        // A call that comes too early changes nothing.
        if (now >= closing_ends_) state_ = State::Finished;
        return;
    }
    // Handles loss detection, acknowledgement delays, keep-alive and idle time-outs. It sends
    // nothing itself: what has become due is written by the next write_packet().
    const int rv = ngtcp2_conn_handle_expiry(tls_->conn, timestamp(now));
    if (rv == 0) return;
    // Both mean that the peer fell silent, so both are reported as IdleTimeout and no close packet
    // is sent.
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        finish({CloseCause::Kind::IdleTimeout, 0, {}});
        return;
    }
    on_error(rv, now);
}

// Writes at most one packet and returns its size; 0 means nothing can leave now. The caller
// repeats the call until it gets 0, and then waits for a packet, new data or the time from
// next_timer().
std::size_t QuicConnection::write_packet(std::span<std::uint8_t> out, QuicTime now) {
    check_invariant(out.size() >= kMaxPacketSize, "a packet buffer smaller than the largest packet");
    if (state_ == State::Open) {
        const std::size_t written = write_stream_packet(out, now);
        if (written > 0) {
            sent_bytes_ += written;
            burst_bytes_ += written;
            // ngtcp2's send quantum is how much may leave in one go before pacing applies. With a
            // quantum of 12,000 bytes and packets of 1,200, the tenth packet ends the burst.
            if (burst_bytes_ >= ngtcp2_conn_get_send_quantum(tls_->conn)) end_burst(now);
            return written;
        }
        // Nothing more to write also ends a burst, so that a short one is counted for pacing too.
        end_burst(now);
    }
    // The state is tested anew and not in an `else`, because an error in write_stream_packet() may
    // just have moved it to Closing. The close then leaves in this same call.
    if (state_ != State::Closing || !close_packet_due_) return 0;
    close_packet_due_ = false;
    // Fits because close_packet_ never exceeds kMaxPacketSize and the buffer was checked against
    // that size above.
    std::memcpy(out.data(), close_packet_.data(), close_packet_.size());
    sent_bytes_ += close_packet_.size();
    return close_packet_.size();
}

// Pacing starts once the handshake is done: the handshake's few packets should leave at once,
// not spaced out by a rate guessed before any round trip was measured.
void QuicConnection::end_burst(QuicTime now) {
    if (burst_bytes_ == 0) return;
    burst_bytes_ = 0;
    // Tells ngtcp2 that the burst is over, from which it works out when the next packet may leave.
    // That moment then shows up in the expiry next_timer() returns.
    if (ngtcp2_conn_get_handshake_completed(tls_->conn)) ngtcp2_conn_update_pkt_tx_time(tls_->conn, timestamp(now));
}

// Fills one packet from several sources. The MORE flags tell ngtcp2 to keep the packet open, and
// it answers NGTCP2_ERR_WRITE_MORE while there is room; the loop then adds the next piece.
// Datagrams go first, then streams in turn. `out` and the path must stay the same until the packet
// is finished.
std::size_t QuicConnection::write_stream_packet(std::span<std::uint8_t> out, QuicTime now) {
    ngtcp2_conn* conn = tls_->conn;
    const ngtcp2_tstamp ts = timestamp(now);
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    // Streams found out of flow-control credit in this call. The list starts empty each time, so
    // they are tried again for the next packet.
    std::vector<StreamId> blocked;

    for (;;) {
        // Datagrams queued before the handshake is done wait here; there is no 0-RTT in which they
        // could leave earlier.
        if (!datagrams_.empty() && ngtcp2_conn_get_handshake_completed(conn)) {
            const auto& front = datagrams_.front();
            ngtcp2_vec data{const_cast<std::uint8_t*>(front.data()), front.size()};
            int accepted = 0;
            const ngtcp2_ssize written =
                ngtcp2_conn_writev_datagram(conn, &path.path, &info, out.data(), out.size(), &accepted,
                                            NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &data, 1, ts);
            // ngtcp2 has copied an accepted datagram into the packet, so it can go. One the peer's
            // size limit does not allow is dropped as well, since it could never be sent and would
            // keep the loop turning.
            if (accepted || written == NGTCP2_ERR_INVALID_ARGUMENT) pop_datagram();
            if (written == NGTCP2_ERR_INVALID_STATE) clear_datagrams();  // the peer takes no datagrams
            if (written == NGTCP2_ERR_WRITE_MORE || written == NGTCP2_ERR_INVALID_ARGUMENT ||
                written == NGTCP2_ERR_INVALID_STATE) {
                continue;
            }
            if (written < 0) {
                on_error(static_cast<int>(written), now);
                return 0;
            }
            // The packet is complete, or 0 when congestion control or pacing holds it back. A
            // datagram that did not fit is still at the front of the queue and goes into a later
            // packet.
            return static_cast<std::size_t>(written);
        }

        // With no stream to serve, id stays -1 and the flags stay NONE. That call finishes the
        // packet begun in earlier rounds and adds handshake data, acknowledgements and window
        // updates that are due.
        StreamId id = -1;
        SendStream* stream = pick_stream(blocked, id);
        std::array<ngtcp2_vec, kMaxVectors> vectors;
        std::size_t count = 0;
        std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        if (stream) {
            const bool whole = stream->gather(vectors.data(), vectors.size(), count);
            flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            // FIN may be offered only when gather() put all remaining data into the vectors. With
            // more pieces than kMaxVectors, the stream would otherwise end too early.
            if (whole && stream->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize accepted = -1;
        const ngtcp2_ssize written = ngtcp2_conn_writev_stream(conn, &path.path, &info, out.data(), out.size(),
                                                               &accepted, flags, id, vectors.data(), count, ts);
        // -1 means that no frame of the stream went into the packet. 0 is different: it can be an
        // empty frame that carries the FIN alone. This runs before the error checks because data
        // is also accepted when the result is NGTCP2_ERR_WRITE_MORE.
        if (stream && accepted >= 0) {
            stream->advance(static_cast<std::uint64_t>(accepted), (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0);
        }
        if (written == NGTCP2_ERR_WRITE_MORE) continue;
        if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            // Without this, pick_stream() could return the same stream again and the loop would
            // not end.
            blocked.push_back(id);
            continue;
        }
        // The sending side was shut, for example because the peer asked us to stop. What was
        // queued can no longer be delivered.
        if (written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
            if (stream) stream->abandon();
            continue;
        }
        if (written < 0) {
            on_error(static_cast<int>(written), now);
            return 0;
        }
        return static_cast<std::size_t>(written);
    }
}

// Streams take turns, in the order of their ids after the one served last, so that one large
// stream (a keyframe) does not hold back the others (the control stream).
QuicConnection::SendStream* QuicConnection::pick_stream(const std::vector<StreamId>& blocked, StreamId& id) {
    const auto eligible = [&](const auto& entry) {
        return entry.second.has_pending() && std::find(blocked.begin(), blocked.end(), entry.first) == blocked.end();
    };
    // With streams 0, 4 and 8 waiting and 4 served last, the search starts at 8. If 8 is blocked
    // it wraps to 0, and 4 itself comes up last.
    auto it = std::find_if(send_streams_.upper_bound(last_stream_), send_streams_.end(), eligible);
    if (it == send_streams_.end()) it = std::find_if(send_streams_.begin(), send_streams_.end(), eligible);
    if (it == send_streams_.end()) return nullptr;
    id = last_stream_ = it->first;
    return &it->second;
}

// Lists the unsent pieces without copying them, at most `capacity`. Returns true if the list
// reaches the end of the queued data, which is what allows a FIN.
bool QuicConnection::SendStream::gather(ngtcp2_vec* out, std::size_t capacity, std::size_t& count) const {
    std::uint64_t offset = next_chunk_offset;
    for (std::size_t index = next_chunk; index < chunks.size(); ++index) {
        if (count == capacity) return false;
        const auto& chunk = chunks[index];
        // Only the first piece can be partly sent. If it starts at offset 100 and sent_offset is
        // 150, its first 50 bytes are skipped; later pieces start beyond sent_offset and are taken
        // whole.
        const auto skip = offset < sent_offset ? static_cast<std::size_t>(sent_offset - offset) : 0;
        out[count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
        offset += chunk.size();
    }
    return true;
}

// Moves the sending position on but frees nothing: ngtcp2 still points into sent chunks in case
// they must be sent again. With chunks of 100 and 200 bytes and sent_offset at 150, next_chunk
// becomes 1 and next_chunk_offset 100.
void QuicConnection::SendStream::advance(std::uint64_t accepted, bool with_fin) {
    sent_offset += accepted;
    while (next_chunk < chunks.size() && next_chunk_offset + chunks[next_chunk].size() <= sent_offset) {
        next_chunk_offset += chunks[next_chunk].size();
        ++next_chunk;
    }
    // The FIN counts as sent only if ngtcp2 took all the data in front of it. After a partial
    // write it is offered again with the rest.
    if (with_fin && sent_offset == queued_offset) fin_sent = true;
}

// The peer has everything before `up_to`: the chunks that end there are no longer referenced.
void QuicConnection::SendStream::acknowledge(std::uint64_t up_to) {
    // Chunks go as a whole. With chunks of 100 and 200 bytes both sent and `up_to` at 250, the
    // first is freed and the second stays, as it ends at 300. next_chunk is an index into the
    // queue, so it moves down with each chunk removed.
    while (next_chunk > 0 && base_offset + chunks.front().size() <= up_to) {
        base_offset += chunks.front().size();
        chunks.pop_front();
        --next_chunk;
    }
}

// Gives up on sending by marking everything as sent. The chunks stay in place, because packets in
// flight may still refer to them; they go with acknowledgements or when the stream closes.
void QuicConnection::SendStream::abandon() {
    abandoned = true;
    sent_offset = queued_offset;
    next_chunk = chunks.size();
    next_chunk_offset = queued_offset;
    fin_queued = fin_sent = true;
}

Result<StreamId> QuicConnection::open_stream(StreamKind kind) {
    if (state_ != State::Open) return fail("the connection is closed");
    StreamId id = -1;
    // The stream exists locally at once. The peer learns of it from the first frame sent on it, so
    // it sees nothing until something is written.
    const int rv = kind == StreamKind::Bidi ? ngtcp2_conn_open_bidi_stream(tls_->conn, &id, nullptr)
                                            : ngtcp2_conn_open_uni_stream(tls_->conn, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return fail("the peer's stream limit is reached");
    if (rv != 0) return fail("QUIC: {}", ngtcp2_strerror(rv));
    // stream_open does not run for streams of our own, so the entry is made here. A later write()
    // depends on it.
    send_streams_.try_emplace(id);
    return id;
}

std::uint64_t QuicConnection::streams_left(StreamKind kind) const {
    if (state_ != State::Open) return 0;
    return kind == StreamKind::Bidi ? ngtcp2_conn_get_streams_bidi_left(tls_->conn)
                                    : ngtcp2_conn_get_streams_uni_left(tls_->conn);
}

// Takes the bytes over and queues them; nothing is sent until write_packet() runs. The queue has
// no limit of its own, so callers that must bound memory have to watch unacknowledged_bytes().
Status QuicConnection::write(StreamId id, std::vector<std::uint8_t> bytes, bool fin) {
    if (state_ != State::Open) return fail("the connection is closed");
    const auto it = send_streams_.find(id);
    if (it == send_streams_.end()) return fail("the stream is closed");
    SendStream& stream = it->second;
    if (stream.abandoned) return fail("the stream was stopped");
    if (stream.fin_queued) return fail("the stream is finished");
    // An empty write with `fin` ends the stream without adding an empty chunk.
    if (!bytes.empty()) {
        stream.queued_offset += bytes.size();
        stream.chunks.push_back(std::move(bytes));
    }
    stream.fin_queued = fin;
    return {};
}

// Counts queued and sent data alike, until acknowledged. base_offset moves by whole chunks, so a
// chunk of 1,000 bytes with 600 acknowledged still counts as 1,000. An unknown or abandoned stream
// gives 0.
std::uint64_t QuicConnection::unacknowledged_bytes(StreamId id) const {
    const auto it = send_streams_.find(id);
    if (it == send_streams_.end() || it->second.abandoned) return 0;
    return it->second.queued_offset - it->second.base_offset;
}

std::uint64_t QuicConnection::unacknowledged_bytes() const {
    std::uint64_t total = 0;
    for (const auto& [id, stream] : send_streams_) {
        if (!stream.abandoned) total += stream.queued_offset - stream.base_offset;
    }
    return total;
}

// Tells the peer it may send `count` more bytes, once the reader is done with that many. ngtcp2
// does not do this by itself.
void QuicConnection::consume(StreamId id, std::uint64_t count) {
    if (state_ != State::Open || count == 0) return;
    ngtcp2_conn_extend_max_stream_offset(tls_->conn, id, count);
    // Both windows need the credit. Without this one, all streams together would stall once the
    // peer had used up the connection window.
    ngtcp2_conn_extend_max_offset(tls_->conn, count);
}

// Asks the peer to stop sending on this stream. Our own sending side is not touched.
void QuicConnection::stop_reading(StreamId id, std::uint64_t code) {
    if (state_ != State::Open) return;
    ngtcp2_conn_shutdown_stream_read(tls_->conn, 0, id, code);
}

void QuicConnection::reset_stream(StreamId id, std::uint64_t code) {
    if (state_ != State::Open) return;
    const auto it = send_streams_.find(id);
    // Abandoned first, so that queued data is not offered to ngtcp2 again and a later write()
    // fails with "the stream was stopped".
    if (it != send_streams_.end()) it->second.abandon();
    ngtcp2_conn_shutdown_stream_write(tls_->conn, 0, id, code);
}

// False means just one thing: the datagram is too large ever to be sent. On a connection that is
// ending it is dropped and the result is still true, as with any datagram lost on the way.
bool QuicConnection::send_datagram(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kMaxDatagramSize) return false;
    if (state_ != State::Open) return true;
    while (!datagrams_.empty() && queued_datagram_bytes_ + bytes.size() > kDatagramSendBuffer) pop_datagram();
    datagrams_.emplace_back(bytes.begin(), bytes.end());
    queued_datagram_bytes_ += bytes.size();
    return true;
}

// Must not be called on an empty queue; each caller has checked that there is a front.
void QuicConnection::pop_datagram() {
    queued_datagram_bytes_ -= datagrams_.front().size();
    datagrams_.pop_front();
}

void QuicConnection::clear_datagrams() {
    datagrams_.clear();
    queued_datagram_bytes_ = 0;
}

// Derives secret bytes from the TLS session. Both ends get the same bytes for the same label and
// size, without anything being sent.
Result<std::vector<std::uint8_t>> QuicConnection::export_keying_material(std::string_view label,
                                                                         std::size_t size) const {
    if (!ngtcp2_conn_get_handshake_completed(tls_->conn)) return fail("the handshake is not complete");
    std::vector<std::uint8_t> out(size);
    const int rv = gnutls_prf_rfc5705(tls_->session, label.size(), label.data(), 0, nullptr, size,
                                      reinterpret_cast<char*>(out.data()));
    if (rv < 0) return fail("TLS exporter: {}", gnutls_strerror(rv));
    return out;
}

std::optional<std::vector<std::uint8_t>> QuicConnection::peer_certificate() const {
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(tls_->session, &count);
    if (certificates == nullptr || count == 0) return std::nullopt;
    // Copied, because the memory GnuTLS returned belongs to the session.
    return std::vector<std::uint8_t>(certificates[0].data, certificates[0].data + certificates[0].size);
}

// Empty as long as the peer has shown no certificate. Otherwise the key is read from the
// certificate anew at each call.
std::optional<DeviceId> QuicConnection::peer_device_key() const {
    const auto certificate = peer_certificate();
    if (!certificate) return std::nullopt;
    return ed25519_key_from_cert(*certificate);
}

QuicStats QuicConnection::stats() const {
    // Each value is read on its own with relaxed order, so the three may come from slightly
    // different moments. That is enough for statistics and must not be used to order other data.
    return {sent_bytes_.load(std::memory_order_relaxed), received_bytes_.load(std::memory_order_relaxed),
            std::chrono::nanoseconds(smoothed_rtt_ns_.load(std::memory_order_relaxed))};
}

}  // namespace corvane::link
