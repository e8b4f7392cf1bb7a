/*
 * Settles which control pipe a console command should ask and words the reply when the host there
 * is absent or silent. running_host_pipe comes first; for a state folder without an identity it
 * fails with the text of not_running_text. When a host holds its pipe but leaves a question open,
 * unanswered_host gathers the facts, and unanswered_text and unanswered_advice turn them into
 * words.
 */
#include "program/running_host.hpp"

#include <fmt/format.h>

#include "control/control_client.hpp"
#include "corvane/base/local_time_text.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/state_dir.hpp"
#include "corvane/host/system.hpp"
#include "corvane/platform/services.hpp"
#include "program/privacy_request.hpp"

namespace corvane::host {

// A host started with --state has a pipe of its own: without the same --state it is not found.
std::string_view not_running_text(Words args) {
    if (option_value(args, "--state")) return "no host is running here to ask (start it first)";
    return "no host is running here to ask (start it first, or give the --state DIR it was started with)";
}

UnansweredHost unanswered_host(Error error, std::string_view pipe, std::chrono::system_clock::time_point asked_at) {
    auto host = silent_host(pipe);
    const auto since = hosting::silent_since(host, asked_at);
    return {.error = std::move(error), .since = since, .host = host};
}

std::string unanswered_text(const UnansweredHost& unanswered) {
    return fmt::format("the Corvane host here has not answered since {} (it runs and holds its pipe, but may be stopped "
                       "or hung)",
                       local_time_text(unanswered.since, std::chrono::system_clock::now()));
}

std::string_view unanswered_advice(const UnansweredHost& unanswered) { return silent_host_advice(unanswered.host); }

Result<std::string> running_host_pipe(Words args) {
    // The service's pipe name needs no device id, so no state folder is read for it.
    if (asks_service_host(args, runs_as_local_system(), platform::service_installed())) {
        return pipe_name(true, {});
    }
    // The identity is looked for by path alone before host_state_dir and load_identity run:
    // load_identity makes an identity where there is none, so without this check a mere question
    // would create one.
    const auto where = host_state_path(args);
    if (!where) return fail(where.error());
    if (!folder_if_identity(where->path)) {
        return fail(Error(std::string(not_running_text(args)),
                          {fmt::format("no host has run with the state folder {} (it holds no identity.bin)",
                                       where->path.string())}));
    }
    const auto state = host_state_dir(args);
    if (!state) return fail(state.error());
    const auto identity = load_identity(*state);
    if (!identity) return fail(identity.error());
    return pipe_name(false, identity->device_id().text());
}

}  // namespace corvane::host
