#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/error.hpp"
#include "corvane/host/control_command.hpp"
#include "corvane/host/control_reply.hpp"
#include "corvane/hosting/hosting_services.hpp"

// The one way other processes and threads talk to a running host: one command over a fresh
// connection to its control pipe, one reply back. The call blocks its thread.
namespace corvane::host {

inline constexpr std::string_view kHostNotRunning = "the Corvane host is not running";
// The host is there but took no one more for the whole of the busy limit.
inline constexpr std::string_view kHostBusy = "the Corvane host is busy: it takes no more callers now";
// The host took the command and sent no answer within the answer limit: stopped or hung.
inline constexpr std::string_view kHostSilent = "the Corvane host did not answer: it may be stopped or hung";
inline constexpr std::string_view kOwnerUnseen = "could not see whose the control pipe is";
inline constexpr std::string_view kNotTheHost =
    "what answers as the Corvane host is not one: it was started by someone else";

// The service host's pipe.
inline constexpr std::string_view kServicePipeName = "CorvaneHost";

// "CorvaneHost" for the service's host; else "CorvaneHost-" and the first 16 characters of the
// device id (all of a shorter one).
std::string pipe_name(bool service_pipe, std::string_view device_id);

// How long a caller waits for the host's answer: 15 s, or the milliseconds that
// CORVANE_TEST_ANSWER_LIMIT gives (1 to 15000), so that tests of a stopped host need not wait as
// long as a person would.
std::chrono::milliseconds default_answer_limit();

struct ControlClientTimes {
    // A busy pipe is tried again this often ...
    std::chrono::milliseconds busy_retry{30};
    // ... for this long after the first attempt.
    std::chrono::milliseconds busy_limit{2000};
    // The host gives a connection it took at most a few seconds, and a connection waits for its
    // turn behind a few others: an answer later than this will not come.
    std::chrono::milliseconds answer_limit{default_answer_limit()};
};

// Whether an exchange's error says that a host holds its pipe and did not answer in time: it
// took the command and sent nothing back, or it is so busy that it took no one. Such a host runs
// (stopped or hung, say): it is neither absent nor holding nothing.
bool did_not_answer(const Error& error);

// What a caller tells of a host that holds its pipe and did not answer (did_not_answer): its own
// mark of when it last could answer, and whether it is the service's host (hosting::silent_since
// names the moment).
using SilentHost = hosting::SilentHostFacts;

// What is known of the host on that pipe that did not answer: its mark, and whose host it is,
// from the process that holds the pipe (a user's own pipe is never the service's host).
SilentHost silent_host(std::string_view pipe_name);

// What helps with a silent host: the service starts its own host again once it ends.
std::string_view silent_host_advice(const SilentHost& host);

// Connects to the pipe of that name, makes sure a genuine host owns it, sends the command and
// gives the host's reply. A refusal or a failure that the host reports is a successful reply
// with its `error`; this call's own errors concern reaching the host, trusting it and
// understanding its answer.
Result<Reply> send_control_command(std::string_view pipe_name, const Command& command, ControlClientTimes times = {});

// A reply with the process of the host that gave it: a host started again is another process, and
// what the one before said of itself is not the new one's.
struct HostReply {
    Reply reply;
    std::uint32_t host_process = 0;
};

// send_control_command, with the answering host's process.
Result<HostReply> exchange_with_host(std::string_view pipe_name, const Command& command, ControlClientTimes times = {});

}  // namespace corvane::host
