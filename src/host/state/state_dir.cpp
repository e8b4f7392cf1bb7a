/*
 * Decides where the host keeps its state and prepares the folder. The options, the account and the
 * installed service pick one of three places; `host_state_dir` then creates and secures that
 * place, while `host_state_path` only works out its path. The service's folder lies under the
 * program folder and passes an ownership check and a lock-down before its sub-folder is made. The
 * rest are helpers for joining paths, naming the computer, and stamping a file so that a later
 * change to it can be noticed.
 */
#include "corvane/host/state_dir.hpp"

#include <fstream>
#include <iterator>

#include "corvane/base/utf8.hpp"
#include "corvane/platform/accounts.hpp"
#include "corvane/platform/environment.hpp"
#include "corvane/platform/folder_security.hpp"
#include "corvane/platform/known_folders.hpp"
#include "corvane/platform/machine_name.hpp"
#include "corvane/platform/services.hpp"
#include "corvane/platform/system_error.hpp"

namespace corvane::host {

namespace {

constexpr std::string_view kAdministratorNote =
    "this needs root (the Corvane host is installed as a service, and its state is not a user's)";

Error not_made_by_corvane(const std::filesystem::path& root) {
    return Error(fmt::format("{} was not made by Corvane (it belongs to someone other than root, or is a "
                             "link): remove it and try again",
                             root.string()));
}

Error with_administrator_note(Error cause, std::string_view what, const std::filesystem::path& root) {
    return std::move(cause).context(fmt::format("{} {}: {}", what, root.string(), kAdministratorNote));
}

// Steps 4 and 5 of opening the service state root: it must be a real folder owned by the
// system or the administrators. One look at the folder without following a link gives both.
Status check_existing_root(const std::filesystem::path& root) {
    // A look that fails is refused with the same message as a link or a foreign owner.
    const auto facts = platform::inspect_folder(root);
    if (!facts || !facts->real_folder || !facts->system_owned) return fail(not_made_by_corvane(root));
    return {};
}

}  // namespace

Result<std::filesystem::path> program_files_dir() {
    auto folder = platform::known_folder(platform::KnownFolder::ProgramFiles);
    if (!folder) return fail(std::move(folder.error()).context("the system did not say where programs go"));
    // Path names on Linux are plain bytes, so a folder name need not be valid UTF-8.
    if (!is_valid_utf8(folder->native())) return fail("the program folder has a name that is not text");
    return *folder / "Corvane";
}

// Tries the environment first, then the machine's own name, and ends in a fixed text, so the
// result is never empty.
std::string computer_name() {
    if (auto name = platform::environment_text("COMPUTERNAME"); name && !name->empty()) return *name;
    if (auto name = platform::machine_name(); !name.empty() && is_valid_utf8(name)) return name;
    return "Linux PC";
}

// By the rule of `/` on paths, an absolute name replaces the folder: "/a" with "b" gives "/a/b",
// but "/a" with "/b" gives "/b".
std::filesystem::path join_path(const std::filesystem::path& folder, std::string_view name) {
    return folder / name;
}

std::filesystem::path join_path_owned(const std::filesystem::path& folder, std::string name) {
    return join_path(folder, name);
}

std::filesystem::path path_with_name(std::string_view folder, std::string name) {
    return join_path(std::filesystem::path(folder), name);
}

std::filesystem::path path_with_str(std::string_view folder, std::string_view name) {
    return join_path(std::filesystem::path(folder), name);
}

Result<StateDir> user_state_dir(const std::optional<std::filesystem::path>& folder, std::string_view sub_folder) {
    std::filesystem::path path;
    if (folder) {
        // A given folder is used as it stands and `sub_folder` is ignored: "/srv/x" with "host"
        // stays "/srv/x".
        path = *folder;
    } else {
        const auto app_data = platform::known_folder(platform::KnownFolder::RoamingAppData);
        if (!app_data) return fail(std::move(app_data.error()));
        path = *app_data / "Corvane" / sub_folder;
    }
    if (auto made = platform::create_private_folders(path); !made) {
        // Said with what moves the folder, so that a home that cannot be written to is no dead end.
        const auto what = folder ? fmt::format("could not create {}", path.string())
                                 : fmt::format("could not create {} (its place comes from {}; --state DIR names another)",
                                               path.string(),
                                               platform::known_folder_variables(platform::KnownFolder::RoamingAppData));
        return fail(std::move(made.error()).context(what));
    }
    return StateDir{std::move(path), false};
}

// The order matters: the product folder, then the root in it, the check of a root that was already
// there, the lock-down, and only then the sub-folder, which is thus made inside a root already
// locked down.
Result<StateDir> service_state_dir(std::string_view sub_folder) {
    auto product = program_files_dir();
    if (!product) return fail(std::move(product.error()));
    const auto root = *product / "state";

    std::error_code code;
    // A folder that already exists is no error here, so later starts pass through. The message
    // names the state root even when it is this parent that could not be made.
    std::filesystem::create_directories(*product, code);
    if (code) return fail(with_administrator_note(platform::system_error(code), "could not create", root));

    const auto created = platform::create_private_folder(root);
    if (!created) return fail(with_administrator_note(std::move(created.error()), "could not create", root));
    // Only a root found in place needs the check; one made by this call is new. It comes before
    // the lock-down, so a refused folder is left unchanged.
    if (*created == platform::FolderCreation::Existed) {
        if (auto checked = check_existing_root(root); !checked) return fail(std::move(checked.error()));
    }
    // Done on every call, also for a root made by an earlier run.
    if (auto locked = platform::lock_down_folder(root); !locked) {
        return fail(with_administrator_note(std::move(locked.error()), "could not lock down", root));
    }

    auto path = root / sub_folder;
    if (auto made = platform::create_private_folders(path); !made) {
        return fail(std::move(made.error()).context(fmt::format("could not create {}", path.string())));
    }
    return StateDir{std::move(path), true};
}

// The parents are created as needed, but only the last folder gets the shared access, and it is
// set again when the folder already exists.
Status create_shared_folder(const std::filesystem::path& path) {
    std::error_code code;
    std::filesystem::create_directories(path, code);
    if (code) return fail(platform::system_error(code).context(fmt::format("could not create {}", path.string())));
    if (auto opened = platform::open_drop_folder(path); !opened) {
        return fail(std::move(opened.error()).context(fmt::format("could not set who may use {}", path.string())));
    }
    return {};
}

// The order of the tests is the precedence: a given folder wins even with the service installed,
// and an installed service moves an ordinary user's run to the service folder too.
HostStateChoice choose_host_state(bool state_given, bool local_system, bool service_installed) {
    if (state_given) return HostStateChoice::GivenFolder;
    if (local_system || service_installed) return HostStateChoice::ServiceFolder;
    return HostStateChoice::UserFolder;
}

Result<StateDir> host_state_dir(Words words) {
    const auto given = option_value(words, "--state");
    const bool local_system = platform::is_system_account();
    const bool installed = platform::service_installed();
    switch (choose_host_state(given.has_value(), local_system, installed)) {
        case HostStateChoice::GivenFolder: return user_state_dir(std::filesystem::path(*given), "host");
        case HostStateChoice::ServiceFolder: return service_state_dir("host");
        case HostStateChoice::UserFolder: return user_state_dir(std::nullopt, "host");
    }
    // Reached only for a value outside the three enumerators, since each case returns.
    return fail("no host state folder");
}

// Makes the same choice as `host_state_dir` but creates and checks nothing, so the folder may not
// exist. The paths are spelled out a second time here and must stay equal to those that
// `user_state_dir` and `service_state_dir` build.
Result<StateDir> host_state_path(Words words) {
    const auto given = option_value(words, "--state");
    const bool local_system = platform::is_system_account();
    const bool installed = platform::service_installed();
    switch (choose_host_state(given.has_value(), local_system, installed)) {
        case HostStateChoice::GivenFolder: return StateDir{std::filesystem::path(*given), false};
        case HostStateChoice::ServiceFolder: {
            auto product = program_files_dir();
            if (!product) return fail(std::move(product.error()));
            return StateDir{*product / "state" / "host", true};
        }
        case HostStateChoice::UserFolder: {
            const auto app_data = platform::known_folder(platform::KnownFolder::RoamingAppData);
            if (!app_data) return fail(std::move(app_data.error()));
            return StateDir{*app_data / "Corvane" / "host", false};
        }
    }
    return fail("no host state folder");
}

std::filesystem::path product_host_folder(const std::filesystem::path& base) { return base / "Corvane" / "host"; }

// Gives back the folder itself, not the file's path. An "identity.bin" whose status cannot be read
// counts as absent.
std::optional<std::filesystem::path> folder_if_identity(const std::optional<std::filesystem::path>& folder) {
    if (!folder) return std::nullopt;
    std::error_code code;
    const auto facts = std::filesystem::status(join_path(*folder, "identity.bin"), code);
    if (code || !std::filesystem::exists(facts)) return std::nullopt;
    return folder;
}

// Mixes in one byte at a time by xor and multiplication, wrapping at 64 bits, so the order of the
// bytes counts. Empty input gives the starting value.
std::uint64_t bytes_digest(std::string_view bytes) {
    std::uint64_t digest = 0xcbf29ce484222325u;
    for (const char byte : bytes) {
        // `char` may be signed: without the cast, a byte of 0xFF would widen to all ones and
        // disturb the upper bits as well.
        digest ^= static_cast<unsigned char>(byte);
        digest *= 0x100000001b3u;
    }
    return digest;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    std::error_code code;
    // The time is taken before the contents: if the file is rewritten in between, the stamp pairs
    // the older time with the newer bytes, and a later stamp shows the newer time.
    const auto written = std::filesystem::last_write_time(path, code);
    if (code) return std::nullopt;
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return std::nullopt;
    // Size and digest tell apart two versions that carry the same write time.
    return FileStamp{.written = written, .size = bytes.size(), .digest = bytes_digest(bytes)};
}

// Empty when "paired.json" is missing or unreadable.
std::optional<FileStamp> paired_file_modified(const StateDir& state) {
    return file_stamp(join_path(state.path, "paired.json"));
}

}  // namespace corvane::host
