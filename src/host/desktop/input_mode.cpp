/*
 * Maps option text to an input mode and back with the same three spellings, so a name printed for
 * a mode parses to that mode again.
 */
#include "desktop/input_mode.hpp"

namespace corvane::host {

std::optional<InputMode> parse_input_mode(std::string_view text) {
    if (text == "inject") return InputMode::Inject;
    if (text == "move-only") return InputMode::MoveOnly;
    if (text == "dry-run") return InputMode::DryRun;
    return std::nullopt;
}

std::string_view input_mode_name(InputMode mode) {
    switch (mode) {
        case InputMode::Inject: return "inject";
        case InputMode::MoveOnly: return "move-only";
        case InputMode::DryRun: return "dry-run";
    }
    // Reached only by a value cast from outside the enumerators; each named one returns above.
    return "inject";
}

}  // namespace corvane::host
