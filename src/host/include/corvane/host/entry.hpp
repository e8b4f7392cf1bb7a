#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// The words the program entry reads before it runs anything: which role or command the first
// word chooses, the usage text, and the options a host installed as a service refuses.
namespace corvane::host {

// The 48 options that may stand first on the window's command line (each begins with "--").
std::span<const std::string_view> window_options();
bool is_window_option(std::string_view word);

// The 34-line usage text, without a line break after its last line.
std::string_view usage_text();

enum class Route {
    Version,  // print the version line
    Help,     // print the version line and the usage text
    Refused,  // a word that begins with "-" and is no option of the window: exit code 2
    Window,   // the window, with all words
    Connect,  // the window, with the words after "connect"
    WindowHelp,  // the window's options: "--help" or "-h" among the window's words
    Command,  // the command route, the first word being the command word
};

// The route the argument words choose (every word after the program path).
Route choose_route(Words words);

// What a refused first word prints on standard error.
std::string refused_word_text(std::string_view word);

// Fails with "a host installed as a service does not take {}: {}" for the first of the options
// --state, --log-file, --pair, --auto-approve-pairing and --service-pid (looked for in that
// order) found anywhere among the words.
Status refuse_service_options(Words words);

}  // namespace corvane::host
