/*
 * Looks up environment variables as valid UTF-8 text or as a non-empty path, and edits the
 * process's own environment. Removals come before additions there, so a name in both lists ends up
 * set.
 */
#include "corvane/platform/environment.hpp"

#include <cstdlib>

#include "corvane/base/utf8.hpp"

namespace corvane::platform {

namespace {

// getenv needs a terminated string, which a string_view need not be.
const char* raw_value(std::string_view name) { return std::getenv(std::string(name).c_str()); }

}  // namespace

std::optional<std::string> environment_text(std::string_view name) {
    const char* value = raw_value(name);
    if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> environment_path(std::string_view name) {
    const char* value = raw_value(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

void change_own_environment(std::span<const std::string> entries, std::span<const std::string> removed) {
    for (const auto& name : removed) ::unsetenv(name.c_str());
    for (const auto& entry : entries) {
        const auto equals = entry.find('=');
        // "A=b=c" sets A to "b=c"; an entry without '=' or without a name before it is skipped.
        if (equals == std::string::npos || equals == 0) continue;
        ::setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
    }
}

}  // namespace corvane::platform
