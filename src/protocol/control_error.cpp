/*
 * Words a ControlError as text, setting unknown kinds apart from malformed messages.
 */
#include "corvane/protocol/control_error.hpp"

namespace corvane::protocol {

std::string ControlError::message() const {
    if (kind_ == Kind::UnknownKind) return fmt::format("unknown control message {}", detail_);
    return fmt::format("malformed control message: {}", detail_);
}

}  // namespace corvane::protocol
