#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// A WebSocket to a service on this machine, opened from a chosen source address: 127.0.0.2 and the
// rest of 127/8 reach loopback too, so one test plays devices behind several addresses.
namespace corvane::test {

class SourcedSocket {
public:
    // The HTTP status of a refused upgrade and the "error" word of its body; status 0 when the
    // connection itself failed.
    struct Refused {
        unsigned status = 0;
        std::string code;
    };

    // Opens ws://127.0.0.1:{port}{target} from `source` (an address of 127/8).
    static boost::asio::awaitable<std::expected<SourcedSocket, Refused>> open(std::string source, std::uint16_t port,
                                                                              std::string target);

    SourcedSocket(SourcedSocket&&) noexcept;
    SourcedSocket& operator=(SourcedSocket&&) noexcept;
    ~SourcedSocket();

    // Reads (and throws away) messages until the socket ends; the close code the service sent,
    // none when it ended without one.
    boost::asio::awaitable<std::optional<std::uint16_t>> closed();

private:
    struct Stream;
    explicit SourcedSocket(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace corvane::test
