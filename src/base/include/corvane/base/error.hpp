#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvane {

// An error: a lower-case message and the chain of causes that led to it, outermost first.
// Adding context wraps the error: the new message leads and the old one becomes the first cause.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    const std::string& message() const { return message_; }
    const std::vector<std::string>& causes() const { return causes_; }

    // This error as the cause of a new one with the given message.
    [[nodiscard]] Error context(std::string message) const&;
    [[nodiscard]] Error context(std::string message) &&;

    // The message and then each cause after ": ", on one line.
    std::string chain_text() const;

    // What a command prints when it ends with this error: "Error: {message}", then, when there
    // are causes, an empty line, "Caused by:" and the causes, four blanks in (numbered in a
    // five-column field when there are two or more); the text ends with a line break.
    std::string report() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// An error of one message and no cause, for code that only has a text to report (the sound
// capture thread's failures, say).
inline Error error_from_message(std::string message) { return Error(std::move(message)); }

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The error of a failed result under a new message; a success passes through unchanged.
template <class T>
Result<T> with_context(Result<T> result, std::string message) {
    if (result) return result;
    return std::unexpected(std::move(result.error()).context(std::move(message)));
}

}  // namespace corvane

// "{}" shows the whole chain on one line, as error messages that embed another error do.
template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const corvane::Error& error, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.chain_text(), ctx);
    }
};
