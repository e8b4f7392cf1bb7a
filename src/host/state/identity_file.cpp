/*
 * Finds or makes the host's identity, whose secret is kept protected in one file of the state
 * folder. Finding only reads; loading reads first and, when there is no file, generates an
 * identity and creates the file without replacing one that has appeared meanwhile. Both use the
 * same reader, so a file that exists but cannot be read, unprotected or parsed is an error and
 * never leads to a new identity.
 */
#include "corvane/host/identity_file.hpp"

#include <optional>

#include "corvane/platform/data_protection.hpp"
#include "corvane/platform/files.hpp"
#include "state/error_values.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kIdentityFile = "identity.bin";

// Reading and writing must use the same scope, so both take it from the folder's shared flag.
platform::ProtectionScope scope_of(const StateDir& folder) {
    return folder.shared ? platform::ProtectionScope::Machine : platform::ProtectionScope::User;
}

// The identity in the file, none when there is no file.
Result<std::optional<link::Identity>> read_identity(const std::filesystem::path& path, platform::ProtectionScope scope) {
    const auto bytes = platform::read_file_if_present(path);
    if (!bytes) return fail(Error(bytes.error()).context(fmt::format("could not read {}", path.string())));
    // No file is a success with an empty optional, which load_identity takes as leave to make one.
    if (!*bytes) return std::optional<link::Identity>();
    const auto& text = **bytes;
    const auto secret = platform::unprotect_data(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), scope);
    if (!secret) {
        return fail(Error(secret.error()).context(fmt::format("{} belongs to another {} or is damaged", path.string(),
                                                                scope == platform::ProtectionScope::Machine ? "PC" : "user")));
    }
    auto identity = link::identity_from_secret(secret->view());
    if (!identity) return fail(join_error_context(path, link::fmt_connect_error(identity.error())));
    return std::optional<link::Identity>(std::move(*identity));
}

}  // namespace

Result<std::optional<link::Identity>> find_identity(const StateDir& folder) {
    return read_identity(join_path(folder.path, kIdentityFile), scope_of(folder));
}

Result<link::Identity> load_identity(const StateDir& folder) {
    const auto path = join_path(folder.path, kIdentityFile);
    const auto scope = scope_of(folder);
    auto stored = read_identity(path, scope);
    if (!stored) return fail(std::move(stored.error()));
    if (*stored) return std::move(**stored);

    // Reached only when the read succeeded and found no file.
    auto identity = link::generate_identity();
    const auto protected_secret = platform::protect_data(identity.secret(), scope);
    if (!protected_secret) return fail(protected_secret.error());
    // Linked in only where nothing is: an identity another process stored meanwhile wins, and a
    // crash never leaves a part of a file behind.
    const auto created = platform::create_file(path, *protected_secret);
    if (!created) return fail(Error(created.error()).context(fmt::format("could not write {}", path.string())));
    // The new identity is returned only if its own file was the one created; otherwise it is
    // dropped for the stored one.
    if (*created == platform::Creation::Created) return identity;

    // Another process created the file first, so its identity is read and both processes end up
    // with the same one.
    stored = read_identity(path, scope);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) {
        return fail(Error("it went away as soon as it was made").context(fmt::format("could not write {}", path.string())));
    }
    return std::move(**stored);
}

}  // namespace corvane::host
