// corvane-signal: the signalling service for tests and the local demo.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvane/base/log.hpp"
#include "options.hpp"
#include "server.hpp"

namespace {

using namespace corvane;

// One line per event on standard error: time, level, target and message.
class StderrLog final : public log::Subscriber {
public:
    explicit StderrLog(log::Level level) : level_(level) {}

    // Only the level decides; the target is not looked at.
    bool enabled(log::Level level, std::string_view) const override { return level >= level_; }

    void write(log::Level level, std::string_view target, std::string_view message) override {
        // Indexed by the level's number, so the order here must match that of log::Level.
        static constexpr std::string_view names[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        // Rounding to milliseconds makes %S print three decimals. The system clock counts in UTC,
        // hence the fixed Z in the line.
        const auto now = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
        fmt::print(stderr, "{:%Y-%m-%dT%H:%M:%S}Z {:>5} {}: {}\n", now, names[static_cast<int>(level)], target,
                   message);
    }

private:
    log::Level level_;
};

// Every socket is a descriptor: take as many as the system allows this process.
void raise_descriptor_limit() {
    // Raises the soft limit to the hard one, which needs no privileges. If either call fails, the
    // service goes on with the limit it has.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// An IPv6 address gets brackets, so that its own colons cannot be confused with the one before the
// port.
std::string address_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = signal::parse_options(args);
    if (!parsed) {
        fmt::print(stderr, "corvane-signal: {}\n\n{}", parsed.error().message(), signal::kUsage);
        return 2;
    }
    if (std::holds_alternative<signal::ShowHelp>(*parsed)) {
        fmt::print("{}", signal::kUsage);
        return 0;
    }
    const auto& options = std::get<signal::Options>(*parsed);
    // Static, so it outlives the server and io_context below, whose destruction may still log
    // through the installed pointer.
    static StderrLog stderr_log(options.log_level);
    log::install(&stderr_log);
    raise_descriptor_limit();
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    // One thread runs all handlers, so they never overlap. Running it on more threads would need
    // locking around the shared state.
    boost::asio::io_context io(1);
    signal::Server server(io, options.server);
    auto listening = server.start();
    if (!listening) {
        log::error("corvane_signal", "{}", listening.error().message());
        return 1;
    }
    // Printed only after start() succeeded, and from the endpoint it returned, so a reader sees
    // the port really chosen when port 0 was asked for.
    fmt::print("{}\n", address_text(*listening));
    // Output to a pipe is buffered in blocks; without the flush a waiting reader would not see the
    // address.
    std::fflush(stdout);
    log::info("corvane_signal", "listening on {} ({})", address_text(*listening),
              options.server.cert_file ? "wss" : "ws");
    if (!options.server.cert_file && !listening->address().is_loopback())
        log::warn("corvane_signal", "plain ws away from loopback: devices reach it only through a TLS proxy");

    boost::asio::signal_set stop_signals(io, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        log::info("corvane_signal", "stopping");
        // The server is stopped before the loop, since io.stop() makes run() return without
        // running the handlers still queued.
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}
