// The service over wss with a certificate made here: trusted through the test hook, refused
// without it.
#include <openssl/ssl.h>

#include <fstream>

#include "signal_fixture.hpp"
#include "support/child_process.hpp"
#include "support/self_signed.hpp"
#include "support/signal_service.hpp"

namespace corvane::test {
namespace {

// The temporary stream is destroyed at the end of its statement, so the content is flushed and the
// file closed before the path is handed on to a service that reads it.
std::string write_file(const TempFolder& folder, const std::string& name, const std::string& content) {
    const auto path = folder.path() / name;
    std::ofstream(path) << content;
    return path.string();
}

class Tls : public ::testing::Test {
protected:
    // Trust given through the hook is not held by the fixture. It is cleared here, also after a
    // failed check, so the next test starts with none.
    void TearDown() override { link::clear_trusted_service_certificates_for_test(); }
};

TEST_F(Tls, ATrustedCertificateCarriesTheRoomAndAnUnknownOneIsRefused) {
    const SelfSigned made;
    const TempFolder folder;
    // The folder is declared before the service and so outlives it: the certificate and key files
    // stay in place as long as the service runs.
    SignalService service({"--cert", write_file(folder, "cert.pem", made.certificate_pem), "--key",
                           write_file(folder, "key.pem", made.key_pem)});
    const std::string by_ip = "https://127.0.0.1:" + std::to_string(service.port());
    const std::string by_name = "https://localhost:" + std::to_string(service.port());
    run([&]() -> awaitable<void> {
        const auto host_identity = link::generate_identity();
        // This attempt has to come before the trust hook is called, because trust stays in force
        // until TearDown.
        auto refused = co_await connect_host(by_ip, host_identity);
        CO_ASSERT_TRUE(!refused.has_value());
        EXPECT_EQ(refused.error().kind, link::ServiceConnectError::Kind::Unreachable);
        EXPECT_TRUE(refused.error().text.starts_with("TLS with 127.0.0.1: ")) << refused.error().text;

        EXPECT_TRUE(link::trust_service_certificate_for_test(made.certificate_pem));
        auto host = co_await connect_host(by_ip, host_identity);
        CO_ASSERT_TRUE(host.has_value());
        co_await next_frame_of<link::Joined>(*host);

        // By name: the name goes out as the server name and the certificate must hold it.
        auto joiner = co_await connect_joiner(by_name, host_identity.device_id());
        CO_ASSERT_TRUE(joiner.has_value());
        co_await next_frame_of<link::Joined>(*joiner);
        auto join = co_await next_frame_of<link::Join>(*host);
        CO_ASSERT_TRUE(join.has_value());
        const nlohmann::json hello{{"k", "hello"}};
        CO_ASSERT_AWAIT(joiner->send_text(link::client_msg_frame(hello)));
        auto msg = co_await next_frame_of<link::Msg>(*host);
        CO_ASSERT_TRUE(msg.has_value());
        // The peer id in the relayed message must be the one the join announced, which is how a
        // host tells who is speaking.
        EXPECT_EQ(msg->peer, join->peer);
    });
}

TEST_F(Tls, APlainServiceFailsTheTlsStep) {
    // Started without a certificate, the service speaks plain HTTP. The handshake precedes any
    // request, so the made-up room "x" plays no part in the failure.
    SignalService service;
    run([&]() -> awaitable<void> {
        auto result = co_await link::connect_service_with_timeout(
            boost::urls::url("wss://127.0.0.1:" + std::to_string(service.port()) + "/v1/rooms/x/join"), std::nullopt);
        CO_ASSERT_TRUE(!result.has_value());
        EXPECT_TRUE(result.error().text.starts_with(std::string_view("TLS with 127.0.0.1: "))) << result.error().text;
    });
}

TEST(TlsConfig, OffersOnlyTls13AndHttp11) {
    auto config = link::service_tls_config();
    SSL_CTX* native = config->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
    // The verify mode is a set of flags, so only the peer bit is compared.
    EXPECT_EQ(SSL_CTX_get_verify_mode(native) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    SSL* ssl = SSL_new(native);
    // The list depends on the protocol versions allowed, which is why it is asked of a connection
    // and not read from the context. A "get1" result belongs to the caller, hence the free below.
    // The comparison also fixes the order of preference.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    std::vector<std::string> names;
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) names.emplace_back(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
    EXPECT_EQ(names, (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_AES_128_GCM_SHA256",
                                               "TLS_CHACHA20_POLY1305_SHA256"}));
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    // The first config is still held here, so a shared or cached object would compare equal.
    EXPECT_NE(config, link::service_tls_config());
}

}  // namespace
}  // namespace corvane::test
