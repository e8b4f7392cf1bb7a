#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

// Windows command lines for child processes: each word quoted so that the child's parser
// gives back exactly that word.
namespace corvane::host {

// The word unchanged when it is not empty and holds no blank, tab or double quote; otherwise
// between double quotes, where each run of backslashes before a double quote is doubled and
// the quote escaped with one more backslash, a run of backslashes at the end is doubled, and
// every other character is copied.
std::string quote_arg(std::string_view word);

// The first word unchanged, then each argument word through quote_arg.
std::vector<std::string> quote_args(std::string_view first, std::span<const std::string> args);

}  // namespace corvane::host
