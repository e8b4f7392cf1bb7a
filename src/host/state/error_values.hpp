#pragma once

#include <filesystem>
#include <string_view>

#include "corvane/base/error.hpp"

// Errors with fixed texts that parts of the host make from another error. Each gives an error
// whose one message is the text; the other error is shown inside it, with its chain, and is
// not kept as a cause.
namespace corvane::host {

// "{}; then {}": the first way failed (shown with its causes), and then the second way too.
Error then_error(const Error& earlier, const Error& then);

// "no one is signed in to lock it for ({})": locking the PC after a session.
Error no_signed_in_user_error(const Error& system);

// "could not keep them in {}: {}": the settings file's path and why it could not be written.
Error settings_keep_error(const std::filesystem::path& path, const Error& file);

// "{}: {}": a file's path and what is wrong with the identity it holds.
Error join_error_context(const std::filesystem::path& path, std::string_view identity_error);

// "the clipboard could not be emptied: {}" and "no memory for the clipboard: {}".
Error clipboard_empty_failed(const Error& system);
Error clipboard_memory_failed(const Error& system);

// "the host's answer was not understood: {}" with the reader's reason (which says where
// reading stopped).
Error answer_not_understood(const Error& reader);

// The error's message and causes on one line ("{}"), as one message without a cause: for a log
// line that shows the whole chain.
Error error_chain_text(const Error& error);

}  // namespace corvane::host
