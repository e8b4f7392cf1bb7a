#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_pipe.hpp"
#include "corvane/base/runtime.hpp"
#include "host/control_fakes.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"

namespace corvane::test {

namespace fs = std::filesystem;

// What a pipe_peer that sent one command printed: the reply, or the error's chain.
struct PeerAnswer {
    std::optional<host::Reply> reply;
    std::string error;
};

// A control pipe server of this process over fakes of the link, the session slot, the
// privacy choices and the run loop, its pipes under a temporary system root and runtime
// folder that other users may pass through.
class PipeFixture : public ::testing::Test {
protected:
    PipeFixture() {
        fs::permissions(temp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
        environment.set("CORVANE_SYSTEM_ROOT", temp.path().string());
        environment.set("XDG_RUNTIME_DIR", (temp.path() / "xdg").string());
    }

    ~PipeFixture() override { stop(); }

    std::shared_ptr<host::ControlState> make_state(bool host_is_admin, bool as_service) {
        return host::new_control_state(
            host::HostInfo{.host_name = "Desk",
                           .device_id = std::string(64, 'c'),
                           .service_url = "wss://signal.example",
                           .source = "display",
                           .input = "inject",
                           .as_service = as_service},
            host::ControlPorts{.link = link,
                               .current_session =
                                   [this] {
                                       const std::lock_guard lock(mutex);
                                       return std::shared_ptr<host::ControlSession>(session);
                                   },
                               .privacy = privacy,
                               .run_loop =
                                   [this](host::RunLoopRequest request) {
                                       const std::lock_guard lock(mutex);
                                       // A forget is saved, or not, as the test says.
                                       if (auto* forget = std::get_if<host::run_loop_request::Forget>(&request)) {
                                           if (forget->saved) forget->saved->try_send(forget_saved);
                                           forget->saved.reset();
                                       }
                                       run_loop.push_back(std::move(request));
                                   },
                               .host_is_admin = host_is_admin,
                               .recent_log = &ring});
    }

    // Starts a server on a runtime of its own.
    Status start(std::shared_ptr<host::ControlState> serving, const std::string& name,
                 host::ControlPipeOptions options = {}) {
        state = serving;
        if (!runtime) runtime = std::make_unique<Runtime>(RuntimeOptions{.name = "pipe-test", .workers = 2});
        options.pairing_tray = &tray;
        return host::start_control_pipe(runtime->executor(), std::move(serving), name, options);
    }

    // Ends the runtime and with it every server and connection.
    void stop() { runtime.reset(); }

    std::map<std::string, std::string> child_environment() const {
        return {{"CORVANE_SYSTEM_ROOT", temp.path().string()}, {"XDG_RUNTIME_DIR", (temp.path() / "xdg").string()}};
    }

    static fs::path peer_program() { return fs::path(CORVANE_BINARY_DIR) / "tests" / "pipe_peer" / "pipe_peer"; }

    // Sends one command from a pipe_peer process started with `as` (user, groups, session).
    PeerAnswer peer_send(const std::string& pipe, const std::string& request, std::vector<std::string> as = {}) const {
        as.insert(as.end(), {"send", pipe, request});
        const auto result = run_child(peer_program(), as, child_environment());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        PeerAnswer answer;
        std::string_view out = result.out;
        if (out.ends_with('\n')) out.remove_suffix(1);
        if (out.starts_with("reply ")) {
            auto reply = host::parse_reply(out.substr(6));
            EXPECT_TRUE(reply) << out;
            if (reply) answer.reply = std::move(*reply);
        } else if (out.starts_with("error ")) {
            answer.error = std::string(out.substr(6));
        } else {
            ADD_FAILURE() << "pipe_peer said: " << result.out << result.err;
        }
        return answer;
    }

    std::vector<host::RunLoopRequest> run_loop_requests() {
        const std::lock_guard lock(mutex);
        return run_loop;
    }

    TempFolder temp;
    ScopedEnvironment environment;
    std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
    std::shared_ptr<FakePrivacy> privacy = std::make_shared<FakePrivacy>();
    host::RecentLog ring;
    std::mutex mutex;  // guards session, run_loop and forget_saved, which the server's threads reach
    std::shared_ptr<FakeSession> session;
    std::vector<host::RunLoopRequest> run_loop;
    Status forget_saved;  // what the run loop says of saving the list after a forget
    // No system to start a tray on: the console shows nothing.
    host::PairingTray tray{host::PairingTrayPorts{.console_session = [] { return std::nullopt; }}};
    std::shared_ptr<host::ControlState> state;
    std::unique_ptr<Runtime> runtime;  // last, so that it ends first
};

}  // namespace corvane::test
