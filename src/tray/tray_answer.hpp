#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "corvane/host/control_command.hpp"
#include "corvane/host/control_reply.hpp"

namespace corvane::tray {

// One answer of the ask thread: the command it sent and the host's reply, or the failure to get
// one as a text (the message followed by its causes, each after ": ").
struct TrayAnswer {
    host::Command asked;
    std::variant<host::Reply, std::string> result;
    std::uint32_t host_process = 0;  // the process of the host that replied; 0 without a reply
    // Without a reply: why no host answers, where something knows it.
    std::optional<std::string> why_no_host{};
    // Without a reply from a host that holds its pipe but did not answer: since when (its own mark
    // of when it last could answer, else when it was asked), and whether it is the service's own
    // host, which the service starts again once it ends.
    std::optional<std::chrono::system_clock::time_point> unanswered_since{};
    bool silent_service_host = false;
};

}  // namespace corvane::tray
