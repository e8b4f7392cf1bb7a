/*
 * Keeps input order and count: the first word goes in as given, so any quoting it needs comes
 * before.
 */
#include "program/command_line.hpp"

namespace corvane::host {

std::vector<std::string> quote_args(std::string_view first, std::span<const std::string> args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back(first);
    for (const auto& arg : args) words.push_back(quote_arg(arg));
    return words;
}

}  // namespace corvane::host
