/*
 * Formats a failure into a fixed sentence and makes a new error from the result. The errors passed
 * in are only read, so the caller can still use them afterwards.
 */
#include "state/error_values.hpp"

namespace corvane::host {

// The arguments go in the order of the attempts: "a" and "b" give "a; then b".
Error then_error(const Error& earlier, const Error& then) {
    return Error(fmt::format("{}; then {}", earlier, then));
}

Error no_signed_in_user_error(const Error& system) {
    return Error(fmt::format("no one is signed in to lock it for ({})", system));
}

Error settings_keep_error(const std::filesystem::path& path, const Error& file) {
    return Error(fmt::format("could not keep them in {}: {}", path.string(), file));
}

// The reason arrives as finished text, because an identity failure is formatted before it gets
// here.
Error join_error_context(const std::filesystem::path& path, std::string_view identity_error) {
    return Error(fmt::format("{}: {}", path.string(), identity_error));
}

Error clipboard_empty_failed(const Error& system) {
    return Error(fmt::format("the clipboard could not be emptied: {}", system));
}

Error clipboard_memory_failed(const Error& system) { return Error(fmt::format("no memory for the clipboard: {}", system)); }

Error answer_not_understood(const Error& reader) {
    return Error(fmt::format("the host's answer was not understood: {}", reader));
}

Error error_chain_text(const Error& error) { return Error(error.chain_text()); }

}  // namespace corvane::host
