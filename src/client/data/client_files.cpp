/*
 * Reads and writes the client's files by name within one folder, and gets the device's identity
 * secret through a loader supplied by the owner. Lower-level errors are turned into PlatformError
 * with the file's name in the text. Reading comes in two forms, one that reports errors and one
 * that folds them into absence.
 */
#include "corvane/client/client_files.hpp"

#include <system_error>

#include <fmt/format.h>

#include "corvane/platform/files.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::client {

namespace {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    auto named = path;
    // Appends to the file name itself, where the / operator would add a path component: "a.json"
    // becomes "a.json.tmp".
    named += suffix;
    return named;
}

}  // namespace

ClientFiles::ClientFiles(std::filesystem::path folder, IdentityLoader identity_loader)
    : folder_(std::move(folder)), identity_loader_(std::move(identity_loader)) {}

std::expected<Secret<32>, PlatformError> ClientFiles::load_identity_secret() const {
    // An empty loader is a valid state, reported as an error here because calling it would throw.
    if (!identity_loader_) return std::unexpected(PlatformError::not_built("the device's identity store"));
    const auto secret = identity_loader_(folder_);
    if (!secret) return std::unexpected(PlatformError::failed(secret.error().chain_text()));
    // Must come before first<32>(), whose behaviour is undefined on a shorter view.
    if (secret->size() != Secret<32>::size()) {
        return std::unexpected(PlatformError::failed(
            fmt::format("the identity secret is {} bytes, not {}", secret->size(), Secret<32>::size())));
    }
    return Secret<32>(secret->view().first<32>());
}

// Gives nullopt both for a missing file and for a failed read; callers that must tell them apart
// use read_file_if_present.
std::optional<std::string> ClientFiles::read_file(std::string_view name) const {
    auto bytes = read_file_if_present(name);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
}

std::expected<std::optional<std::string>, PlatformError> ClientFiles::read_file_if_present(std::string_view name) const {
    auto bytes = platform::read_file_if_present(folder_ / name);
    if (!bytes) {
        return std::unexpected(PlatformError::failed(fmt::format("could not read {}: {}", name, bytes.error().chain_text())));
    }
    return std::move(*bytes);
}

std::expected<void, PlatformError> ClientFiles::write_file(std::string_view name,
                                                                    std::string_view bytes) const {
    const auto path = folder_ / name;
    // The temporary file lies beside its target, hence in the same folder and normally on the same
    // file system.
    if (auto written = platform::replace_file(path, with_suffix(path, ".tmp"), bytes); !written) {
        return std::unexpected(PlatformError::failed(fmt::format("could not write {}: {}", name, written.error())));
    }
    return {};
}

// Moves the file out of the way under a new name, keeping its contents. A missing file is an
// error, and on POSIX systems an earlier file with the ".unreadable" suffix is replaced.
std::expected<void, PlatformError> ClientFiles::set_aside(std::string_view name) const {
    const auto path = folder_ / name;
    std::error_code code;
    std::filesystem::rename(path, with_suffix(path, ".unreadable"), code);
    if (code) {
        return std::unexpected(PlatformError::failed(
            fmt::format("could not set {} aside: {}", name, platform::system_error(code))));
    }
    return {};
}

}  // namespace corvane::client
