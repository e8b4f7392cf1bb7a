#pragma once

// What the client link's tests share: the test identities (client A, host B), requests and
// contexts pointed at a service, fast waits, and a way to run a client call as a task while the
// test plays the service's side.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/link/client_connect.hpp"
#include "client/hello_exchange.hpp"
#include "common/service_url.hpp"
#include "corvane/base/runtime.hpp"
#include "corvane/base/task.hpp"
#include "corvane/link/derived.hpp"
#include "link/log_capture.hpp"
#include "link/test_keys.hpp"

namespace corvane::test {

using namespace std::chrono_literals;
using link::test::from_hex;
using link::test::identity_of;

inline const link::Identity& client_identity() {
    static const link::Identity identity = identity_of(link::test::kSeedA);
    return identity;
}
inline const link::Identity& host_identity() {
    static const link::Identity identity = identity_of(link::test::kSeedB);
    return identity;
}

// Waits short enough for tests, long enough for a loaded machine; joins are retried at once.
inline link::ClientTimes fast_times() {
    link::ClientTimes times;
    times.service_connect = 5s;
    times.hello = 5s;
    times.pairing_hello = 5s;
    times.handshake = 5s;
    times.stopper = 100ms;
    times.retry_wait = [](std::uint64_t& attempt) {
        ++attempt;
        return std::chrono::duration_cast<Clock::duration>(10ms);
    };
    return times;
}

inline link::ClientOptions fast_options() {
    link::ClientOptions options;
    options.times = fast_times();
    options.stun_servers = {"", ""};
    return options;
}

inline link::ConnectRequest request_to(std::string service_url) {
    link::ConnectRequest request;
    request.service_url = std::move(service_url);
    request.identity_secret = link::SecretBytes(from_hex(link::test::kSeedA));
    request.device_name = "Test client";
    request.host_id = std::string(link::test::kKeyB);
    return request;
}

inline link::HelloContext hello_context(const std::string& service_url, bool pairing = false) {
    link::HelloContext context;
    context.device_name = "Test client";
    context.room_url = link::room_socket_url(*link::check_service_url(service_url),
                                             link::room_id(host_identity().device_id()), true);
    context.identity = std::make_shared<const link::Identity>(client_identity());
    context.host_key = host_identity().device_id();
    if (pairing) context.pairing_secret.emplace(std::span<const std::uint8_t, 16>(from_hex("000102030405060708090a0b0c0d0e0f").data(), 16));
    return context;
}

// The log lines written while it lives, as "LEVEL message".
class LogLines {
public:
    std::vector<std::string> lines() const {
        static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
        std::vector<std::string> out;
        for (const auto& line : capture_.lines())
            out.push_back(std::string(kNames[static_cast<int>(line.level)]) + " " + line.message);
        return out;
    }
    bool has(std::string_view wanted) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), wanted) != all.end();
    }

private:
    link::testing::LogCapture capture_;
};

// A client call running as a task; its result once it has ended.
template <class T>
struct Running {
    std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
    TaskHandle task;

    // The result, after waiting for the task.
    const T& finish(Runtime& runtime) {
        runtime.block_on(task.join());
        return result->value();
    }
};

template <class T>
asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> out, asio::awaitable<T> call) {
    out->emplace(co_await std::move(call));
}

template <class T>
Running<T> run_in_background(Runtime& runtime, asio::awaitable<T> call) {
    Running<T> running;
    running.task = runtime.spawn(store_into(running.result, std::move(call)), "client under test");
    return running;
}

}  // namespace corvane::test
