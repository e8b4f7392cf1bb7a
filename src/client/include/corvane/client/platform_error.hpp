#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

// The error of the window's platform operations (its files, clipboard, sound, microphone,
// keyboard hook and the like), which callers put into their own messages.
namespace corvane::client {

class PlatformError {
public:
    // A piece this build does not have: the text names it.
    static PlatformError not_built(std::string_view piece) { return PlatformError(Kind::NotBuilt, std::string(piece)); }
    static PlatformError failed(std::string text) { return PlatformError(Kind::Failed, std::move(text)); }

    enum class Kind { NotBuilt, Failed };
    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const PlatformError&, const PlatformError&) = default;

private:
    PlatformError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
};

// "not built for this platform yet: {}" for NotBuilt, the text alone for Failed.
std::string fmt_platform_error(const PlatformError& error);

// For log lines: the variant's name with its text in parentheses, e.g. Failed("...").
std::string debug_text(const PlatformError& error);

}  // namespace corvane::client

template <>
struct fmt::formatter<corvane::client::PlatformError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::client::PlatformError& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(corvane::client::fmt_platform_error(error), ctx);
    }
};
