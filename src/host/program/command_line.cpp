#include "program/command_line.hpp"

namespace corvane::host {

std::string quote_arg(std::string_view word) {
    if (!word.empty() && word.find_first_of(" \t\"") == std::string_view::npos) return std::string(word);
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::vector<std::string> quote_args(std::string_view first, std::span<const std::string> args) {
    std::vector<std::string> words;
    words.reserve(args.size() + 1);
    words.emplace_back(first);
    for (const auto& arg : args) words.push_back(quote_arg(arg));
    return words;
}

}  // namespace corvane::host
