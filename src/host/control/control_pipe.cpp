#include "control/control_pipe.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "corvane/base/channel.hpp"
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

// The places of the pipe by caller account. Any local user may reach the pipe of a host run by
// an administrator: one account that connects and sends nothing, over and over, must not take
// every place and lock the others (the tray, the administrators) out. Each account is served on
// a few places at once, and the accounts of users who are no administrators on fewer than all of
// them together, so an administrator's request is served as it comes. An account's further
// connections wait in a short queue of its own, and beyond that they are closed as they come,
// before anyone else waits. A place given back goes to the waiting account served least.
class CallerPlaces {
public:
    enum class Taken { Now, Waiting, Closed };

    Taken take(const platform::PipeConnection::Account& caller, platform::PipeConnection& connection) {
        std::optional<platform::PipeConnection> closed;
        const std::lock_guard lock(mutex_);
        Account& account = accounts_[caller.name];
        account.admin = caller.is_admin;
        if (may_serve(account)) {
            serve(account);
            return Taken::Now;
        }
        if (account.waiting.size() < kMostWaitingPerCaller) {
            account.waiting.push_back(std::move(connection));
            return Taken::Waiting;
        }
        // Closed once the lock is let go.
        closed.emplace(std::move(connection));
        forget_if_idle(caller.name);
        return Taken::Closed;
    }

    // Gives back a place of the account.
    void give_back(const std::string& done) {
        const std::lock_guard lock(mutex_);
        release(done);
    }

    // Gives back a place of the account, and gives it (or another that is free now) to the next
    // waiting connection: its account and the connection, or none.
    std::optional<std::pair<std::string, platform::PipeConnection>> next(const std::string& done) {
        const std::lock_guard lock(mutex_);
        release(done);
        std::map<std::string, Account, std::less<>>::iterator chosen = accounts_.end();
        for (auto it = accounts_.begin(); it != accounts_.end(); ++it) {
            if (it->second.waiting.empty() || !may_serve(it->second)) continue;
            if (chosen == accounts_.end() || it->second.served < chosen->second.served) chosen = it;
        }
        if (chosen == accounts_.end()) return std::nullopt;
        Account& account = chosen->second;
        serve(account);
        std::pair<std::string, platform::PipeConnection> taken(chosen->first, std::move(account.waiting.front()));
        account.waiting.pop_front();
        return taken;
    }

private:
    struct Account {
        std::size_t served = 0;
        std::deque<platform::PipeConnection> waiting;
        bool admin = false;
    };

    bool may_serve(const Account& account) const {
        return account.served < kMostServedPerCaller && served_ < kMaxServedConnections &&
               (account.admin || served_by_users_ < kMostServedForUsers);
    }

    void serve(Account& account) {
        ++account.served;
        ++served_;
        if (!account.admin) ++served_by_users_;
    }

    void release(const std::string& done) {
        const auto found = accounts_.find(done);
        if (found == accounts_.end()) return;
        Account& account = found->second;
        account.served -= std::min<std::size_t>(account.served, 1);
        served_ -= std::min<std::size_t>(served_, 1);
        if (!account.admin) served_by_users_ -= std::min<std::size_t>(served_by_users_, 1);
        forget_if_idle(done);
    }

    void forget_if_idle(const std::string& name) {
        const auto found = accounts_.find(name);
        if (found != accounts_.end() && found->second.served == 0 && found->second.waiting.empty()) accounts_.erase(found);
    }

    std::mutex mutex_;
    // One entry per account that is served or waits: no more than the machine has users.
    std::map<std::string, Account, std::less<>> accounts_;
    std::size_t served_ = 0;
    std::size_t served_by_users_ = 0;
};

// Where a request came from, as it says itself.
std::string_view asked_from(std::optional<Asker> by) {
    if (!by) return "over the control pipe";
    return *by == Asker::Window ? "from the window (Hosting this PC)" : "from the tray";
}

Status carry_out(const Command& command, ControlState& state, PairingTray& tray) {
    return std::visit(
        Overloaded{
            [](const command::State&) { return Status(); },
            [&](const command::BeginPairing& begin) {
                auto link = state.link().open_pairing();
                log::info(kControlLog, "pairing opened {}", asked_from(begin.by));
                state.pairing_opened(std::move(link));
                return Status();
            },
            [&](const command::ShowPairing& show) { return tray.show(state.info(), show.by); },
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
            // Waits for the run loop: `forget_device` below.
            [](const command::Forget&) { return Status(); },
            [&](const command::Disconnect& disconnect) {
                if (auto session = state.current_session()) {
                    log::info(kControlLog, "disconnected {}: {}", asked_from(disconnect.by), session->status_line());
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

// The run loop keeps paired.json: the device leaves the list once the run loop has saved the
// list without it. A list that could not be saved stays as it stands, and the caller hears why.
// A run loop that is gone (the host is ending) saves nothing.
asio::awaitable<Status> forget_device(ControlState& state, const std::string& device_id) {
    auto [saved_tx, saved_rx] = channel<Status>(1);
    run_loop_request::Forget request{.device_id = device_id, .saved = std::move(saved_tx)};
    state.send_to_run_loop(std::move(request));
    auto saved = co_await saved_rx.recv();
    if (!saved) co_return fail("the host is ending");
    if (!*saved) co_return std::move(*saved);
    state.forget_device(device_id);
    co_return Status();
}

// What the host answers a caller: a refusal with the state the caller may still see, or the
// action's outcome with the state after it.
asio::awaitable<Reply> answer_command(const Command& command, const CallerIdentity& caller, ControlState& state,
                                      PairingTray& tray) {
    const bool host_is_admin = state.host_is_admin();
    const bool manage = may_manage(caller, host_is_admin);
    if (const auto refused = refusal(command, caller, {.is_admin = host_is_admin, .as_service = state.info().as_service})) {
        Reply refusal_reply{
            .error = std::string(*refused),
            .state = sees_state(caller, host_is_admin) ? state.build_snapshot(manage) : empty_snapshot(),
        };
        co_return refusal_reply;
    }
    Status done;
    if (const auto* forget = std::get_if<command::Forget>(&command)) {
        done = co_await forget_device(state, forget->device_id);
    } else {
        done = carry_out(command, state, tray);
    }
    Reply reply;
    if (!done) reply.error = done.error().chain_text();
    reply.state = state.build_snapshot(manage);
    co_return reply;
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
    const auto reply = co_await answer_command(*command, identity, state, tray);
    auto text = write_reply(reply);
    text.push_back('\n');
    co_return co_await connection.write_all(text);
}

// A place of the pipe a connection task holds, given back however the task ends (its frame
// destroyed with the runtime included).
class HeldPlace {
public:
    HeldPlace(std::shared_ptr<CallerPlaces> places, std::string account)
        : places_(std::move(places)), account_(std::move(account)) {}
    HeldPlace(const HeldPlace&) = delete;
    HeldPlace& operator=(const HeldPlace&) = delete;
    ~HeldPlace() {
        if (places_) places_->give_back(account_);
    }

    // Done with the place's connection: the next one that waited for a place takes it, if any.
    std::optional<platform::PipeConnection> pass_on() {
        auto next = places_->next(account_);
        if (!next) {
            places_.reset();
            return std::nullopt;
        }
        account_ = std::move(next->first);
        return std::move(next->second);
    }

private:
    std::shared_ptr<CallerPlaces> places_;
    std::string account_;
};

// Serves one connection within its deadline; whatever the outcome, nothing is logged and the
// connection is closed. Then, on the same place, the next connection that waited for one, if any.
asio::awaitable<void> control_connection_task(platform::PipeConnection connection, std::shared_ptr<ControlState> state,
                                              std::shared_ptr<CallerPlaces> callers, std::string account,
                                              ControlPipeOptions options) {
    HeldPlace place(std::move(callers), std::move(account));
    std::optional<platform::PipeConnection> serving(std::move(connection));
    while (serving) {
        co_await with_timeout(options.times.connection_deadline,
                              serve_control_connection(*serving, *state, *options.pairing_tray,
                                                       options.times.request_deadline));
        serving.reset();
        serving = place.pass_on();
    }
}

// Takes every client as it comes: a caller over its share is closed at once, so the clients
// waiting to be taken are never kept back by one that may not be served.
asio::awaitable<void> accept_control_clients(platform::PipeListener listener, std::shared_ptr<ControlState> state,
                                             ControlPipeOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    const auto callers = std::make_shared<CallerPlaces>();
    for (;;) {
        auto connection = co_await listener.accept();
        if (!connection) {
            co_await sleep_for(options.times.accept_retry);
            continue;
        }
        auto account = connection->caller_account();
        if (account) {
            const auto taken = callers->take(*account, *connection);
            if (taken == CallerPlaces::Taken::Now) {
                spawn(executor, control_connection_task(std::move(*connection), state, callers, account->name, options),
                      "control connection");
            }
        }
        // A caller that connects as fast as it is closed must not hold this worker: the runtime's
        // other tasks run between two clients.
        co_await asio::post(executor, asio::use_awaitable);
    }
}

// What an answer needs, the state's snapshot, is taken before each mark: a host whose answers
// hang, or that is stopped, marks no more, and the mark says when it last could answer.
asio::awaitable<void> keep_serving_mark(platform::PipeServingMark mark, std::shared_ptr<ControlState> state,
                                        std::chrono::milliseconds period) {
    for (;;) {
        (void)state->build_snapshot(false);
        mark.now();
        co_await sleep_for(period);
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
    auto listener = platform::PipeListener::create(executor, control_pipe_address(name), audience, kMostWaitingToBeTaken);
    if (!listener) return fail(listener.error().context(context::make_control_pipe(name)));
    // Without a mark, callers it does not answer say when they themselves asked.
    if (auto mark = listener->serving_mark()) {
        spawn(executor, keep_serving_mark(std::move(*mark), state, options.times.serving_mark), "control pipe mark");
    }
    spawn(executor, accept_control_clients(std::move(*listener), std::move(state), options), "control pipe");
    return {};
}

}  // namespace corvane::host
