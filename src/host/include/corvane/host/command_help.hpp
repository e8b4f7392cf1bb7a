#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// What each command of the command route takes and how it is explained: the words it reads
// (options with a value, flags, plain words), its own help text, and the program's help, which
// lists every command. Words a command does not take are refused before anything runs: a
// request for help, a stray word or an option without its value never starts a host.
namespace corvane::host {

struct CommandSpec {
    std::string_view word;
    // The command's help: its usage line, what it does and its options, one a line, without a
    // line break after the last line.
    std::string_view help;
    // Options whose value is the next word; an option that is the last word has no value and is
    // refused with "{} needs a value"...
    std::span<const std::string_view> values{};
    // ...except these, for which the last word keeps counting as absent.
    std::span<const std::string_view> values_absent_at_end{};
    std::span<const std::string_view> flags{};
    // Words that are neither options nor their values (a device's name, a size); more are refused.
    std::size_t plain_words = 0;
    // false for commands whose own code reads the words: their words are not checked here.
    bool checked = true;
};

// Every command word of the command route, in the order the help lists them.
std::span<const CommandSpec> command_specs();

// The command of that word, or null.
const CommandSpec* find_command_spec(std::string_view word);

// What the words after a command word ask for.
struct WordsCheck {
    enum class Kind {
        Run,      // the words are the command's: run it
        Help,     // "--help" or "-h" stands among them: show the command's help, run nothing
        Refused,  // a word the command does not take, or an option without its value
    };
    Kind kind = Kind::Run;
    std::string message;  // for Refused: what is wrong with the words
};
WordsCheck check_command_words(const CommandSpec& command, Words args);

// The message for a command word the program does not know: it points to the dispatch table.
std::string unknown_command_text(std::string_view word);

// What `corvane connect --help` (and a help word among the window's options) prints: the window's
// usage and every one of its options, without a line break after the last line.
std::string_view window_help_text();

// A command's help as this PC has it: run's says that a client's pen and controllers are not
// taken where the system makes no devices for them.
std::string command_help_text(const CommandSpec& command);
// Run's help, given whether this PC makes input devices (or why not).
std::string run_help_text(const Status& input_devices);

// Whether "--help" or "-h" stands among the words.
bool asks_for_help(Words words);

}  // namespace corvane::host
