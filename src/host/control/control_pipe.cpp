#include "control/control_pipe.hpp"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/base/log.hpp"
#include "corvane/base/overloaded.hpp"
#include "corvane/base/task.hpp"
#include "corvane/base/timer.hpp"
#include "state/error_context.hpp"
#include "state/settings_file.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kControlLog = "corvane::control";
constexpr std::size_t kReadChunk = 512;

// How many connections are being served, shared by the accept loop and every connection.
struct ServedCount {
    std::atomic<std::size_t> value{0};
};

// One connection's place among those served, given back when the connection ends however it
// ends (its task destroyed with the runtime included).
class ServedPlace {
public:
    explicit ServedPlace(std::shared_ptr<ServedCount> count) : count_(std::move(count)) {}
    ServedPlace(ServedPlace&& other) noexcept = default;
    ServedPlace& operator=(ServedPlace&&) = delete;
    ~ServedPlace() {
        if (count_) --count_->value;
    }

private:
    std::shared_ptr<ServedCount> count_;
};

// The places of the pipe by caller account. Any local user may reach the pipe of a host run by
// an administrator: one account that connects and sends nothing must not fill every place and
// lock the others (the tray, the administrators) out. An account is served on a few places at
// once; its further connections wait in a short queue of its own (its own callers only wait a
// little longer), and beyond that they are closed as they come.
struct CallerPlaces {
    struct Account {
        std::size_t served = 0;
        std::deque<platform::PipeConnection> waiting;
    };

    // The account is served one more connection now: true, or false with the connection queued
    // or, when the queue is full, dropped (closed).
    bool take(const std::string& account, platform::PipeConnection& connection) {
        std::optional<platform::PipeConnection> dropped;
        const std::lock_guard lock(mutex);
        Account& of = accounts[account];
        if (of.served < kMostServedPerCaller) {
            ++of.served;
            return true;
        }
        if (of.waiting.size() < kMostWaitingPerCaller) {
            of.waiting.push_back(std::move(connection));
        } else {
            dropped.emplace(std::move(connection));
        }
        return false;
    }

    // The account's next queued connection for a place it is done with, or none (the place is
    // then given back).
    std::optional<platform::PipeConnection> next(const std::string& account) {
        const std::lock_guard lock(mutex);
        const auto found = accounts.find(account);
        if (found == accounts.end()) return std::nullopt;
        Account& of = found->second;
        if (!of.waiting.empty()) {
            std::optional<platform::PipeConnection> taken(std::move(of.waiting.front()));
            of.waiting.pop_front();
            return taken;
        }
        if (--of.served == 0) accounts.erase(found);
        return std::nullopt;
    }

    std::mutex mutex;
    std::map<std::string, Account, std::less<>> accounts;
};

Status carry_out(const Command& command, ControlState& state, PairingTray& tray) {
    return std::visit(
        Overloaded{
            [](const command::State&) { return Status(); },
            [&](const command::BeginPairing&) {
                auto link = state.link().open_pairing();
                log::info(kControlLog, "pairing opened from the tray");
                state.pairing_opened(std::move(link));
                return Status();
            },
            [&](const command::ShowPairing&) { return tray.show(state.info()); },
            [&](const command::CancelPairing&) {
                state.link().close_pairing();
                state.pairing_closed();
                return Status();
            },
            [&](const command::Approve& approve) {
                state.link().approve_pairing(approve.device_id);
                state.clear_pending_request(approve.device_id);
                return Status();
            },
            [&](const command::Deny& deny) {
                state.link().deny_pairing(deny.device_id);
                state.clear_pending_request(deny.device_id);
                return Status();
            },
            [&](const command::Forget& forget) {
                state.send_to_run_loop(run_loop_request::Forget{forget.device_id});
                state.forget_device(forget.device_id);
                return Status();
            },
            [&](const command::Disconnect&) {
                if (auto session = state.current_session()) {
                    log::info(kControlLog, "disconnected from the tray: {}", session->status_line());
                    session->send_bye_and_close("disconnected at the host");
                }
                return Status();
            },
            [&](const command::Quit&) {
                state.send_to_run_loop(run_loop_request::Quit{});
                return Status();
            },
            [&](const command::Restart&) {
                state.send_to_run_loop(run_loop_request::Restart{});
                return Status();
            },
            [&](const command::Settings& settings) {
                auto saved = save_settings_file(settings.settings, [&state](const Settings& in_force) {
                    state.privacy().apply_privacy_settings(in_force);
                });
                if (!saved) return Status(std::unexpected(std::move(saved.error())));
                return Status();
            },
        },
        command);
}

// What the host answers a caller: a refusal with the state the caller may still see, or the
// action's outcome with the state after it.
Reply answer_command(const Command& command, const CallerIdentity& caller, ControlState& state, PairingTray& tray) {
    const bool host_is_admin = state.host_is_admin();
    const bool manage = may_manage(caller, host_is_admin);
    if (const auto refused = refusal(command, caller, {.is_admin = host_is_admin, .as_service = state.info().as_service})) {
        return Reply{
            .error = std::string(*refused),
            .state = sees_state(caller, host_is_admin) ? state.build_snapshot(manage) : empty_snapshot(),
        };
    }
    Reply reply;
    if (auto done = carry_out(command, state, tray); !done) reply.error = done.error().chain_text();
    reply.state = state.build_snapshot(manage);
    return reply;
}

// One request: read 512 bytes at a time until a line feed has come, the whole of what came
// then being the request. The caller closing first, or more than 2048 bytes, is no request.
asio::awaitable<Result<Command>> read_request(platform::PipeConnection& connection) {
    std::string request;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        auto count = co_await connection.read_some(chunk);
        if (!count) co_return std::unexpected(std::move(count.error()));
        if (*count == 0 || request.size() + *count > kMaxRequestBytes) co_return fail("not a command");
        request.append(chunk.data(), *count);
        if (request.find('\n') != std::string::npos) co_return parse_command(request);
    }
}

// Reads, identifies, decides, acts and replies. Every failure ends the connection without a
// reply.
asio::awaitable<Status> serve_control_connection(platform::PipeConnection& connection, ControlState& state,
                                                 PairingTray& tray, std::chrono::milliseconds request_deadline) {
    auto read = co_await with_timeout(request_deadline, read_request(connection));
    if (!read) co_return fail("no request within {} ms", request_deadline.count());
    auto command = std::move(*read);
    if (!command) co_return std::unexpected(std::move(command.error()));
    const auto caller = connection.identify_caller();
    if (!caller) co_return fail(caller.error().context("the caller would not say who it is"));
    const CallerIdentity identity{
        .same_user = caller->same_user,
        .same_session = caller->same_session,
        .is_admin = caller->is_admin,
    };
    auto text = write_reply(answer_command(*command, identity, state, tray));
    text.push_back('\n');
    co_return co_await connection.write_all(text);
}

// Serves one connection within its deadline; whatever the outcome, nothing is logged and the
// connection is closed. Then, on the same place, the next connection its caller's account
// queued meanwhile, if any.
asio::awaitable<void> control_connection_task(platform::PipeConnection connection, std::shared_ptr<ControlState> state,
                                              [[maybe_unused]] ServedPlace place,
                                              std::shared_ptr<CallerPlaces> callers, std::string account,
                                              ControlPipeOptions options) {
    std::optional<platform::PipeConnection> serving(std::move(connection));
    while (serving) {
        co_await with_timeout(options.times.connection_deadline,
                              serve_control_connection(*serving, *state, *options.pairing_tray,
                                                       options.times.request_deadline));
        serving.reset();
        serving = callers->next(account);
    }
}

asio::awaitable<void> accept_control_clients(platform::PipeListener listener, std::shared_ptr<ControlState> state,
                                             ControlPipeOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    const auto served = std::make_shared<ServedCount>();
    const auto callers = std::make_shared<CallerPlaces>();
    for (;;) {
        // While every place is taken, the next client waits in the listener's queue, its
        // deadline not started, and any further one finds the pipe busy.
        if (served->value.load() >= kMaxServedConnections) {
            co_await sleep_for(options.times.accept_retry);
            continue;
        }
        auto connection = co_await listener.accept();
        if (!connection) {
            co_await sleep_for(options.times.accept_retry);
            continue;
        }
        auto account = connection->caller_account();
        if (!account) continue;
        if (!callers->take(*account, *connection)) continue;
        ++served->value;
        spawn(executor,
              control_connection_task(std::move(*connection), state, ServedPlace(served), callers,
                                      std::move(*account), options),
              "control connection");
    }
}

}  // namespace

std::string pipe_name(bool service_pipe, std::string_view device_id) {
    if (service_pipe) return std::string(kServicePipeName);
    return fmt::format("{}-{}", kServicePipeName, device_id.substr(0, 16));
}

platform::PipeAddress control_pipe_address(std::string_view name) {
    return {.name = std::string(name),
            .scope = name == kServicePipeName ? platform::PipeScope::Machine : platform::PipeScope::User};
}

Status start_control_pipe(const asio::any_io_executor& executor, std::shared_ptr<ControlState> state,
                          std::string_view name, ControlPipeOptions options) {
    const auto audience = state->host_is_admin() ? platform::PipeAudience::LocalUsers : platform::PipeAudience::Owner;
    auto listener = platform::PipeListener::create(executor, control_pipe_address(name), audience);
    if (!listener) return fail(listener.error().context(context::make_control_pipe(name)));
    spawn(executor, accept_control_clients(std::move(*listener), std::move(state), options), "control pipe");
    return {};
}

}  // namespace corvane::host
