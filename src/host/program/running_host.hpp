#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/host/control_client.hpp"

// The running host that a state command at a console asks over its control pipe.
namespace corvane::host {

// The pipe of the host the words mean: the service's, or the one of the host whose identity is
// in the state folder. A folder without an identity has never had a host: that is an error, and
// nothing is made there.
Result<std::string> running_host_pipe(Words args);

// What a command says when no host answers on that pipe.
std::string_view not_running_text(Words args);

// A host that holds its pipe but did not answer what was asked (did_not_answer): why asking it
// failed, since when it has not answered and whose host it is.
struct UnansweredHost {
    Error error;
    std::chrono::system_clock::time_point since;
    SilentHost host;
};

// What is known of the host on that pipe that left a question asked at that moment unanswered.
UnansweredHost unanswered_host(Error error, std::string_view pipe, std::chrono::system_clock::time_point asked_at);

// What a command says of such a host: it runs, so it is neither absent nor holding nothing.
std::string unanswered_text(const UnansweredHost& unanswered);

// What helps with it: the service starts its own host again once it ends; no one else's.
std::string_view unanswered_advice(const UnansweredHost& unanswered);

}  // namespace corvane::host
