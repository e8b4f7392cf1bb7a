/*
 * Keeps an error as an outermost message plus its causes, ordered from the nearest to the root.
 * Adding context pushes the current message down into the causes; the chain can then be printed on
 * one line or as a multi-line report.
 */
#include "corvane/base/error.hpp"

namespace corvane {

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error Error::context(std::string message) && {
    std::vector<std::string> causes;
    causes.reserve(causes_.size() + 1);
    // The old message goes first: "b" caused by "c", given context "a", becomes "a" with causes
    // "b", "c".
    causes.push_back(std::move(message_));
    for (auto& cause : causes_) causes.push_back(std::move(cause));
    return Error(std::move(message), std::move(causes));
}

std::string Error::chain_text() const {
    std::string text = message_;
    for (const auto& cause : causes_) {
        text += ": ";
        text += cause;
    }
    return text;
}

namespace {

// One cause, its continuation lines indented to line up under its first.
void append_cause(std::string& out, std::string_view prefix, std::string_view indent,
                  std::string_view cause) {
    out += prefix;
    std::size_t start = 0;
    while (true) {
        const auto end = cause.find('\n', start);
        // On the last line `end` is npos, and substr cuts the oversized count to what remains.
        out.append(cause.substr(start, end - start));
        out += '\n';
        if (end == std::string_view::npos) break;
        start = end + 1;
        out += indent;
    }
}

}  // namespace

std::string Error::report() const {
    std::string out = "Error: " + message_ + "\n";
    if (causes_.empty()) return out;
    out += "\nCaused by:\n";
    if (causes_.size() == 1) {
        append_cause(out, "    ", "    ", causes_.front());
        return out;
    }
    for (std::size_t i = 0; i < causes_.size(); ++i) {
        // The index padded to five places plus ": " is seven characters, the width of the indent.
        append_cause(out, fmt::format("{:>5}: ", i), "       ", causes_[i]);
    }
    return out;
}

}  // namespace corvane
