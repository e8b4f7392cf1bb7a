#pragma once

// A host link started with its relay only against a real corvane-signal on loopback, with every
// task of the host running and the waits shortened; its events are read as short lines.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "corvane/base/runtime.hpp"
#include "corvane/base/timer.hpp"
#include "host/host_tasks.hpp"
#include "link/testing/host_room.hpp"
#include "link/testing/test_keys.hpp"
#include "support/log_capture.hpp"
#include "support/signal_service.hpp"

namespace corvane::link::testing {

using namespace std::chrono_literals;

// Long enough for any machine; every wait ends as soon as what it waits for happens.
inline constexpr auto kPatience = 20s;

// The host's events as they come, kept apart from its sessions.
class HostUnderTest {
public:
    HostUnderTest(Runtime& runtime, HostConfig config, HostTaskOptions options) : runtime_(runtime) {
        auto started = start_host(runtime.executor(), std::move(config));
        if (!started) throw std::runtime_error(fmt_connect_error(started.error()));
        link.emplace(started->link);
        events_.emplace(std::move(started->events));
        auto tasks = start_host_tasks(runtime, *link, std::move(options));
        if (!tasks) throw std::runtime_error(fmt_connect_error(tasks.error()));
    }
    ~HostUnderTest() { link->shutdown_host(); }

    // True once the host's status satisfies `wanted`: the latest one read (also while waiting
    // for a session), else the next ones; false when none does in time. The host publishes a
    // status only when it changes, so the latest one read is the current one.
    bool status(const std::function<bool(const LinkStatus&)>& wanted) {
        if (latest_status_ && wanted(*latest_status_)) return true;
        // A host that keeps changing its status (connecting again and again) must not keep the
        // test waiting for ever.
        const auto deadline = Clock::now() + kPatience;
        for (;;) {
            const auto left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            auto event = next(left);
            if (!event) return false;
            if (const auto* status = std::get_if<host_event::Status>(&*event)) {
                if (wanted(status->status)) return true;
            }
        }
    }
    bool connected() {
        return status([](const LinkStatus& s) { return s.service_connected; });
    }
    bool disconnected() {
        return status([](const LinkStatus& s) { return !s.service_connected; });
    }

    // The next new session; null when none comes in time.
    std::shared_ptr<LinkSession> session() {
        for (;;) {
            if (!sessions_.empty()) {
                auto first = sessions_.front();
                sessions_.pop_front();
                return first;
            }
            auto event = next();
            if (!event) return nullptr;
        }
    }

    std::vector<std::string> paired;
    std::optional<HostLink> link;
    std::string last_status;

private:
    std::optional<HostEvent> next(Clock::duration patience = kPatience) {
        auto event = runtime_.block_on(events_->recv_for(patience));
        if (!event || !*event) return std::nullopt;
        if (const auto* session = std::get_if<host_event::Session>(&**event)) sessions_.push_back(session->session);
        if (const auto* done = std::get_if<host_event::Paired>(&**event)) paired.push_back(done->device_id);
        if (const auto* status = std::get_if<host_event::Status>(&**event)) {
            latest_status_ = status->status;
            last_status = test::event_line(**event);
        }
        return std::move(**event);
    }

    Runtime& runtime_;
    std::optional<Receiver<HostEvent>> events_;
    std::deque<std::shared_ptr<LinkSession>> sessions_;
    std::optional<LinkStatus> latest_status_;
};

class HostFixture : public ::testing::Test {
protected:
    // The host is seed B; device A is paired.
    HostConfig config() const {
        HostConfig c;
        c.identity_secret = SecretBytes(test::from_hex(test::kSeedB));
        c.service_url = service.url();
        c.device_name = "Studio PC";
        c.paired_devices = {{std::string(test::kKeyA), "Laptop"}};
        c.force_relay = true;
        return c;
    }

    static HostTaskOptions quick() {
        HostTaskOptions options;
        options.service.times.forbidden_retry = 50ms;
        options.service.times.ping = 50ms;
        // Long enough that a stalled machine (a sanitizer under load) never makes a host think
        // the service went quiet and connect again; the tests of silence set their own.
        options.service.times.silence = 10s;
        return options;
    }

    HostUnderTest& start(HostTaskOptions options = quick()) { return start(config(), std::move(options)); }
    HostUnderTest& start(HostConfig c, HostTaskOptions options) {
        hosts.push_back(std::make_unique<HostUnderTest>(runtime, std::move(c), std::move(options)));
        return *hosts.back();
    }

    // Waits, without timing anything, until the condition holds; false when it never does.
    bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            runtime.block_on(sleep_for(2ms));
        }
        return true;
    }

    std::size_t log_count(std::string_view line) const {
        const auto all = logs.lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }
    bool logged(std::string_view line) {
        return eventually([&] { return logs.has(line); });
    }

    ::corvane::test::LogCapture logs;
    ::corvane::test::SignalService service;
    Runtime runtime;
    std::vector<std::unique_ptr<HostUnderTest>> hosts;
    const Identity host_identity = test::identity_of(test::kSeedB);
    const Identity device_a = test::identity_of(test::kSeedA);
    const Identity device_c = test::identity_of(test::kSeedC);
};

}  // namespace corvane::link::testing
