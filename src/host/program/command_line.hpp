#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/platform/command_line.hpp"

// Windows command lines for child processes: each word quoted so that the child's parser
// gives back exactly that word.
namespace corvane::host {

using platform::quote_arg;

// The first word unchanged, then each argument word through quote_arg.
std::vector<std::string> quote_args(std::string_view first, std::span<const std::string> args);

}  // namespace corvane::host
