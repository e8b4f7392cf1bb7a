#include "support/https_server.hpp"

#include <fstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "corvane/base/thread_name.hpp"
#include "support/self_signed.hpp"

namespace corvane::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct HttpsFileServer::State {
    std::map<std::string, std::string> files;
    std::filesystem::path certificate_file;
    net::io_context io;
    net::ssl::context tls{net::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // One request on one connection, answered whole; a client that misbehaves only loses its
    // own connection.
    void serve(tcp::socket socket) {
        beast::error_code ignored;
        net::ssl::stream<tcp::socket> stream(std::move(socket), tls);
        stream.handshake(net::ssl::stream_base::server, ignored);
        if (ignored) return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(stream, buffer, request, ignored);
        if (ignored) return;
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(false);
        const auto file = files.find(std::string(request.target()));
        if (file == files.end()) {
            response.result(http::status::not_found);
        } else {
            response.result(http::status::ok);
            response.set(http::field::content_type, "application/octet-stream");
            response.body() = file->second;
        }
        response.prepare_payload();
        http::write(stream, response, ignored);
        stream.shutdown(ignored);
    }

    void accept_next() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error) return;
            serve(std::move(socket));
            accept_next();
        });
    }
};

HttpsFileServer::HttpsFileServer(std::map<std::string, std::string> files, const std::filesystem::path& folder)
    : state_(std::make_unique<State>()) {
    state_->files = std::move(files);
    const SelfSigned made;
    state_->certificate_file = folder / "https-server-certificate.pem";
    std::ofstream(state_->certificate_file) << made.certificate_pem;
    state_->tls.use_certificate_chain(net::buffer(made.certificate_pem));
    state_->tls.use_private_key(net::buffer(made.key_pem), net::ssl::context::pem);
    const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(local.protocol());
    state_->acceptor.bind(local);
    state_->acceptor.listen();
    state_->accept_next();
    state_->thread = start_thread("test-https", [state = state_.get()] { state->io.run(); });
}

HttpsFileServer::~HttpsFileServer() {
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t HttpsFileServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpsFileServer::address(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
}

const std::filesystem::path& HttpsFileServer::certificate_file() const { return state_->certificate_file; }

}  // namespace corvane::test
