/*
 * Turns system error codes into Errors carrying their text and number.
 */
#include "corvane/platform/system_error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace corvane::platform {

Error system_error(std::error_code code) {
    return Error(fmt::format("{} (os error {})", code.message(), code.value()));
}

// Reads errno, so call it before another call can overwrite it.
Error last_system_error() { return system_error(std::error_code(errno, std::system_category())); }

}  // namespace corvane::platform
