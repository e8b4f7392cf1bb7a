/*
 * Copies each note that holds a value into a new list, so the result does not depend on the span.
 */
#include "session/session_notes.hpp"

namespace corvane::host {

std::vector<std::string> collect_quality_notes(std::span<const std::optional<std::string>> notes) {
    std::vector<std::string> present;
    for (const auto& note : notes) {
        if (note) present.push_back(*note);
    }
    return present;
}

}  // namespace corvane::host
