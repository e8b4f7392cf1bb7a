#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Command lines for child processes in the form Windows' process-creation calls take: one text,
// which the started program splits back into words. Each word is quoted so that it comes back
// unchanged. On Linux the program's own child starts split the text the same way before exec,
// so that one command line means the same words everywhere.
namespace corvane::platform {

// The word unchanged when it is not empty and holds no blank, tab or double quote; otherwise
// between double quotes, where each run of backslashes before a double quote is doubled and
// the quote escaped with one more backslash, a run of backslashes at the end is doubled, and
// every other character is copied.
std::string quote_arg(std::string_view word);

// The program path (each part of it that is not valid Unicode as U+FFFD) and then each word,
// every one through quote_arg, joined by single blanks.
std::string command_line(const std::filesystem::path& program, std::span<const std::string> words);

// The words of a command line as the started program sees them: the first (the program) runs
// to the next blank or tab, or between double quotes to the next double quote, backslashes
// taken as they are; every later word by the quoting rules that quote_arg writes for (2n
// backslashes and a double quote give n backslashes and toggle the quoting, 2n+1 give n and a
// literal double quote, backslashes before anything else stay as they are, and a doubled double
// quote inside quotes gives one).
std::vector<std::string> split_command_line(std::string_view text);

}  // namespace corvane::platform
