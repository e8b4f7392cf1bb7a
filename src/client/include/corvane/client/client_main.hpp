#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"
#include "corvane/client/client_files.hpp"
#include "corvane/hosting/host_on_this_pc.hpp"
#include "corvane/update/update_source.hpp"
#include "corvane/update/update_state.hpp"

// The window's process: `corvane`, `corvane connect` or `corvane` with a window option.
namespace corvane::client {

// One pass of the self-update check: fetches the signed feed and installs a newer release,
// updating the status on the way; gives whether the program was replaced and must start again.
// The remembered refusal (a release build that could not be installed) is read and updated.
using UpdateCheck = std::function<Result<bool>(update::UpdateState& state, const update::UpdateSource& source,
                                               const std::filesystem::path& program,
                                               const std::optional<std::filesystem::path>& install_folder,
                                               std::optional<std::uint64_t>& refused_build)>;

// Where the program file stands: 0 the installed program in the install folder, 1 named like
// the installed program elsewhere, 2 another file name (which never checks for updates).
using InstalledProgramState = std::function<std::uint8_t(const std::filesystem::path& program,
                                                         const std::optional<std::filesystem::path>& install_folder)>;

struct UpdateCheckParts {
    UpdateCheck check;
    InstalledProgramState installed_state;
};

// What the window takes from code it may not include (the host's state folders and identity
// file, the self-update), joined in by the program's main.
struct WindowServices {
    // The client folder: the given one, else <APPDATA>/Corvane/client; made when missing.
    std::function<Result<std::filesystem::path>(const std::optional<std::filesystem::path>& given)> client_folder;
    IdentityLoader load_identity;
    // This device's name for hosts when --name is not given.
    std::function<std::string()> computer_name;
    // The install folder under Program Files.
    std::function<Result<std::filesystem::path>()> program_files_dir;
    // None: this build has no update check, and none runs.
    std::optional<UpdateCheckParts> update_check{};
};

// Sets up logging, settles the client folder and this device's identity, builds the link
// runtime, reads the window's options, starts the update check, and runs the window on the
// calling thread until it closes. The words are those after the program's name, a leading
// `connect` removed; `hosting` is the handle on the host on this PC, if any.
Status client_main(Words words, std::shared_ptr<hosting::HostOnThisPc> hosting, const WindowServices& services);

}  // namespace corvane::client
