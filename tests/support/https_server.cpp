/*
 * Serves fixed bodies over TLS on a loopback port. One thread runs the accept loop and answers
 * each ordinary request to its end before it accepts the next connection; a request for an endless
 * path goes to a further thread, which leaves the loop free again. The endless threads and the
 * destructor share the stop flag, the mutex and the list of open connections. On the way out the
 * accept thread is joined first, so that no new endless thread can start while the others are
 * released and joined.
 */
#include "support/https_server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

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

using TlsStream = net::ssl::stream<tcp::socket>;

struct HttpsFileServer::State {
    std::map<std::string, std::string> files;
    std::map<std::string, Endless> endless;
    std::filesystem::path certificate_file;
    net::io_context io;
    net::ssl::context tls{net::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    // The endless answers: their connections are kept open (so their descriptors stay theirs)
    // until the server goes, which shuts them down to end the threads' writes and waits.
    std::mutex endless_mutex;
    std::condition_variable stopping_changed;
    std::atomic<bool> stopping{false};
    std::vector<std::shared_ptr<TlsStream>> endless_streams;
    std::vector<std::thread> endless_threads;
    std::atomic<std::uint64_t> endless_sent{0};

    void answer_endless(TlsStream& stream, Endless kind) {
        beast::error_code error;
        const std::string header =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
        net::write(stream, net::buffer(header), error);
        if (kind == Endless::Silence) {
            std::unique_lock lock(endless_mutex);
            // The flag is tested before each sleep, and it is set under this same mutex, so a stop
            // that comes before this thread gets here is not missed.
            stopping_changed.wait(lock, [this] { return stopping.load(); });
            return;
        }
        const std::string piece(65536, 'x');
        while (!error && !stopping) {
            net::write(stream, net::buffer(piece), error);
            // Counts body bytes of whole pieces only: neither the header nor a piece cut off by an
            // error is included.
            if (!error) endless_sent += piece.size();
        }
    }

    void start_endless(std::shared_ptr<TlsStream> stream, Endless kind) {
        const std::lock_guard lock(endless_mutex);
        // Read under the lock that stop_endless() sets it under: a thread is either in the list
        // before the joins begin or is not started.
        if (stopping) return;
        endless_streams.push_back(stream);
        endless_threads.push_back(
            start_thread("test-https-end", [this, stream, kind] { answer_endless(*stream, kind); }));
    }

    void stop_endless() {
        {
            const std::lock_guard lock(endless_mutex);
            stopping = true;
            // The flag cannot wake a write blocked on a client that has stopped reading; shutting
            // the socket down makes that write fail.
            for (const auto& stream : endless_streams) ::shutdown(stream->lowest_layer().native_handle(), SHUT_RDWR);
        }
        stopping_changed.notify_all();
        // Joined with the mutex free, because a Silence thread has to take it again to leave its
        // wait.
        for (auto& thread : endless_threads) thread.join();
        endless_streams.clear();
    }

    // One request on one connection, answered whole (or, for an endless path, handed to a thread
    // of its own); a client that misbehaves only loses its own connection.
    void serve(tcp::socket socket) {
        beast::error_code ignored;
        auto stream = std::make_shared<TlsStream>(std::move(socket), tls);
        stream->handshake(net::ssl::stream_base::server, ignored);
        if (ignored) return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(*stream, buffer, request, ignored);
        if (ignored) return;
        // Endless paths are looked up first, so they win over a file of the same path. The target
        // is compared whole: "/a?b" does not find "/a".
        if (const auto kind = endless.find(std::string(request.target())); kind != endless.end()) {
            return start_endless(std::move(stream), kind->second);
        }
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
        http::write(*stream, response, ignored);
        stream->shutdown(ignored);
    }

    void accept_next() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            // No accept is queued after an error, which ends the loop.
            if (error) return;
            serve(std::move(socket));
            accept_next();
        });
    }
};

HttpsFileServer::HttpsFileServer(std::map<std::string, std::string> files, const std::filesystem::path& folder,
                                 std::map<std::string, Endless> endless)
    : state_(std::make_unique<State>()) {
    state_->files = std::move(files);
    state_->endless = std::move(endless);
    const SelfSigned made;
    state_->certificate_file = folder / "https-server-certificate.pem";
    std::ofstream(state_->certificate_file) << made.certificate_pem;
    state_->tls.use_certificate_chain(net::buffer(made.certificate_pem));
    state_->tls.use_private_key(net::buffer(made.key_pem), net::ssl::context::pem);
    // Port 0 has the system pick a free port; port() reads back the one it gave.
    const tcp::endpoint local(net::ip::make_address("127.0.0.1"), 0);
    state_->acceptor.open(local.protocol());
    state_->acceptor.bind(local);
    state_->acceptor.listen();
    // The first accept is queued before the thread starts, since run() returns at once when it has
    // no work.
    state_->accept_next();
    state_->thread = start_thread("test-https", [state = state_.get()] { state->io.run(); });
}

HttpsFileServer::~HttpsFileServer() {
    state_->io.stop();
    state_->thread.join();
    state_->stop_endless();
}

std::uint64_t HttpsFileServer::endless_bytes_sent() const { return state_->endless_sent; }

std::uint16_t HttpsFileServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string HttpsFileServer::address(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
}

const std::filesystem::path& HttpsFileServer::certificate_file() const { return state_->certificate_file; }

}  // namespace corvane::test
