#include "control/control_client.hpp"

#include <thread>

#include "control/control_pipe.hpp"
#include "corvane/base/number_text.hpp"
#include "corvane/base/utf8.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/local_pipe.hpp"
#include "corvane/platform/services.hpp"
#include "state/error_values.hpp"

namespace corvane::host {

namespace {

using Clock = std::chrono::steady_clock;

// Longer than a person waits would be no test's need; a bad value leaves the system's limit.
constexpr std::chrono::milliseconds kAnswerLimit{15000};
constexpr std::string_view kAnswerLimitVariable = "CORVANE_TEST_ANSWER_LIMIT";

// A busy pipe is tried again until the limit has passed (then the host is busy); anything else
// fails at once (no host runs).
Result<platform::PipeClient> open_pipe(std::string_view pipe_name, ControlClientTimes times) {
    const auto address = control_pipe_address(pipe_name);
    const auto started = Clock::now();
    for (;;) {
        auto client = platform::PipeClient::open(address);
        if (client) return std::move(*client);
        if (!client.error().busy) return fail(client.error().error.context(std::string(kHostNotRunning)));
        // A host that stays busy is running: saying it is not would send its owner looking for
        // a host that is there.
        if (Clock::now() - started >= times.busy_limit) return fail(client.error().error.context(std::string(kHostBusy)));
        std::this_thread::sleep_for(times.busy_retry);
    }
}

// The system and the administrators are trusted; this process's own user only for a user's
// own host, and not by a process with administrator's rights (by the rule the pipe's server
// uses for its callers), which must not take a user's word for a host.
Status check_owner(const platform::PipeClient& client, std::string_view pipe_name) {
    const auto owner = client.owner();
    if (!owner) return fail(owner.error().context(std::string(kOwnerUnseen)));
    if (*owner == platform::PipeOwner::System) return {};
    if (*owner == platform::PipeOwner::ThisUser && pipe_name != kServicePipeName &&
        !platform::is_administrator(platform::own_credentials())) {
        return {};
    }
    return fail(std::string(kNotTheHost));
}

}  // namespace

std::chrono::milliseconds default_answer_limit() {
    const auto text = platform::environment_text(kAnswerLimitVariable);
    if (!text) return kAnswerLimit;
    const auto milliseconds = parse_unsigned<std::uint32_t>(*text);
    if (!milliseconds || *milliseconds == 0 || *milliseconds > kAnswerLimit.count()) return kAnswerLimit;
    return std::chrono::milliseconds(*milliseconds);
}

bool did_not_answer(const Error& error) { return error.message() == kHostSilent || error.message() == kHostBusy; }

SilentHost silent_host(std::string_view pipe_name) {
    const auto address = control_pipe_address(pipe_name);
    SilentHost silent{.last_answering = platform::pipe_last_served(address)};
    if (pipe_name != kServicePipeName) return silent;
    // Named without a connection: a host that does not answer takes none, and would find each
    // waiting for it once it goes on.
    if (const auto process = platform::pipe_server_process(address)) silent.service_host = platform::started_by_service(*process);
    return silent;
}

std::string_view silent_host_advice(const SilentHost& host) {
    if (host.service_host) return "if it stays so, end its process: the service starts it again";
    return "if it stays so, end its process and start it again";
}

Result<Reply> send_control_command(std::string_view pipe_name, const Command& command, ControlClientTimes times) {
    auto answered = exchange_with_host(pipe_name, command, times);
    if (!answered) return std::unexpected(std::move(answered.error()));
    return std::move(answered->reply);
}

Result<HostReply> exchange_with_host(std::string_view pipe_name, const Command& command, ControlClientTimes times) {
    auto client = open_pipe(pipe_name, times);
    if (!client) return std::unexpected(std::move(client.error()));
    if (auto trusted = check_owner(*client, pipe_name); !trusted) return std::unexpected(std::move(trusted.error()));
    auto host = client->server_process();
    if (!host) return fail(host.error().context(std::string(kOwnerUnseen)));

    auto request = write_command(command);
    request.push_back('\n');
    if (auto sent = client->write_all(request); !sent) return std::unexpected(std::move(sent.error()));
    auto line = client->read_line(times.answer_limit);
    if (!line) return fail(std::move(line.error()).context(std::string(kHostSilent)));
    if (!is_valid_utf8(*line)) return fail("the host's answer is not text (not valid UTF-8)");
    auto reply = parse_reply(*line);
    if (!reply) return fail(answer_not_understood(reply.error()));
    return HostReply{std::move(*reply), *host};
}

}  // namespace corvane::host
