#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/base/error.hpp"

namespace corvane::protocol {

// Why a control message could not be decoded.
class ControlError {
public:
    enum class Kind : std::uint8_t {
        UnknownKind,  // the kind name matched no kind; carries the name
        Malformed,    // the text, the envelope or the body is faulty; carries the description
    };

    static ControlError unknown_kind(std::string name) {
        return ControlError(Kind::UnknownKind, std::move(name));
    }
    static ControlError malformed(std::string description) {
        return ControlError(Kind::Malformed, std::move(description));
    }

    Kind kind() const { return kind_; }
    // The kind name of an UnknownKind, the fault's description of a Malformed.
    const std::string& detail() const { return detail_; }

    // "unknown control message {}" or "malformed control message: {}".
    std::string message() const;
    Error to_error() const { return Error(message()); }

    friend bool operator==(const ControlError&, const ControlError&) = default;

private:
    ControlError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

}  // namespace corvane::protocol

template <>
struct fmt::formatter<corvane::protocol::ControlError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::protocol::ControlError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.message(), ctx);
    }
};
