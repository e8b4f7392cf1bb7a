#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/base/error.hpp"
#include "corvane/base/log.hpp"
#include "server.hpp"

namespace corvane::signal {

struct Options {
    ServerOptions server;
    log::Level log_level = log::Level::Info;
};

struct ShowHelp {};

// The command line after the program name. Every option takes one value.
Result<std::variant<Options, ShowHelp>> parse_options(std::span<const std::string_view> args);

extern const std::string_view kUsage;

}  // namespace corvane::signal
