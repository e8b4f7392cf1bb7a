/*
 * Turns a PlatformError into text, either as a message to read or as the kind's name with the text
 * quoted and escaped.
 */
#include "corvane/client/platform_error.hpp"

namespace corvane::client {

std::string fmt_platform_error(const PlatformError& error) {
    switch (error.kind()) {
        case PlatformError::Kind::NotBuilt: return fmt::format("not built for this platform yet: {}", error.text());
        case PlatformError::Kind::Failed: return error.text();
    }
    // Reached only if the kind holds none of the listed values.
    return error.text();
}

std::string debug_text(const PlatformError& error) {
    const std::string_view name = error.kind() == PlatformError::Kind::NotBuilt ? "NotBuilt" : "Failed";
    return fmt::format("{}({:?})", name, error.text());
}

}  // namespace corvane::client
