#include "corvane/host/state_commands.hpp"

#include <string>

#include "corvane/base/runtime.hpp"
#include "corvane/base/secret.hpp"
#include "corvane/link/default_service.hpp"
#include "corvane/link/derived.hpp"
#include "corvane/link/wake_request.hpp"
#include "corvane/host/identity_file.hpp"
#include "corvane/host/state_dir.hpp"

namespace corvane::host {

namespace {

Error connect_error(const link::ConnectError& error) { return Error(link::fmt_connect_error(error)); }

}  // namespace

Status wake_key_command(Words args, std::ostream& out) {
    const auto state = host_state_dir(args);
    if (!state) return fail(state.error());
    // Made and stored when the folder has none, so a host started on this folder later keeps
    // the same wake key; said, as a command that shows things is not expected to make any.
    const bool had_identity = folder_if_identity(state->path).has_value();
    const auto identity = load_identity(*state);
    if (!identity) return fail(identity.error());
    if (!had_identity) {
        out << "This PC's host had no identity in " << state->path.string()
            << " yet: one is made now, and a host started on that folder keeps it.\n";
    }

    const auto service = option_value(args, "--service").value_or(std::string(link::kDefaultServiceUrl));
    out << "A wake key for this PC (README.md, \"Wake key\") is set up with:\n";
    out << "  service: " << service << "\n";
    // The wake token wakes this PC for whoever holds it, as good as the identity secret for that:
    // this copy is wiped on every way out, as the identity's own secret is when it goes.
    const SecretText token(link::wake_token(identity->secret()));
    const auto channel = link::wake_id(token.text());
    if (!channel) return fail(connect_error(channel.error()));
    out << "  channel: " << *channel << "\n";
    if (!has_flag(args, "--ask")) return {};

    Runtime runtime(RuntimeOptions{.flavour = RuntimeFlavour::CurrentThread, .name = "corvane-wake-key"});
    const auto answer = runtime.block_on(link::wake_request(service, token.text()));
    if (!answer) return fail(connect_error(answer.error()));
    out << (*answer ? "Asked: the wake keys listening for this PC were told to wake it.\n"
                    : "No wake key is listening for this PC.\n");
    return {};
}

}  // namespace corvane::host
