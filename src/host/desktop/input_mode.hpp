#pragma once

#include <optional>
#include <string_view>

// The host's `--input` choice: what reaches the desktop of what the client sends.
namespace corvane::host {

enum class InputMode {
    Inject,    // everything is injected
    MoveOnly,  // only pointer motion; keys, buttons, wheel, scroll and text are logged and dropped
    DryRun,    // nothing; what would have been injected is logged or counted
};

// "inject", "move-only" or "dry-run", exactly; any other text gives none.
std::optional<InputMode> parse_input_mode(std::string_view text);

// The option text, which log lines use as the mode's name.
std::string_view input_mode_name(InputMode mode);

}  // namespace corvane::host
