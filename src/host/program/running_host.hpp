#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// The running host that a state command at a console asks over its control pipe.
namespace corvane::host {

// The pipe of the host the words mean: the service's, or the one of the host whose identity is
// in the state folder. A folder without an identity has never had a host: that is an error, and
// nothing is made there.
Result<std::string> running_host_pipe(Words args);

// What a command says when no host answers on that pipe.
std::string_view not_running_text(Words args);

// What a command says of a host that holds its pipe but did not answer what was asked at that
// moment: it runs, so it is neither absent nor holding nothing.
std::string unanswered_text(std::chrono::system_clock::time_point asked_at);

// What helps with such a host on that pipe: the service starts its host again once it ends.
std::string_view unanswered_advice(std::string_view pipe);

}  // namespace corvane::host
