#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/base/args.hpp"
#include "corvane/base/error.hpp"

// Where the host and the window keep their state, and the small path helpers around it.
//
//   folder                      where                                          who may use it
//   product folder              <Program Files>/Corvane                        as its parent
//   service state root          product folder/state                           system and administrators
//   the service host's folder   service state root/host                        as the root
//   a user host's folder        --state folder, else <APPDATA>/Corvane/host    the user
//   the update drop folder      product folder/update                          users add files
namespace corvane::host {

// A state folder, and whether it is the service's shared one (which decides whether secrets
// stored in it are protected for the machine or for the user).
struct StateDir {
    std::filesystem::path path;
    bool shared = false;
};

// The product folder under Program Files (/opt on Linux); not created. Fails with "the system
// did not say where programs go" (over the system's reason) or "the program folder has a name
// that is not text".
Result<std::filesystem::path> program_files_dir();

// The device's default name: COMPUTERNAME when it is set, text and not empty; else the
// system's host name; else "Linux PC".
std::string computer_name();

// The folder with one more component appended: the name as the folder's last component. The
// other forms take the folder as text or the name as an owned text, as callers have them.
std::filesystem::path join_path(const std::filesystem::path& folder, std::string_view name);
std::filesystem::path join_path_owned(const std::filesystem::path& folder, std::string name);
std::filesystem::path path_with_name(std::string_view folder, std::string name);
std::filesystem::path path_with_str(std::string_view folder, std::string_view name);

// A user's state folder: the given folder itself, else <APPDATA>/Corvane/<sub_folder>;
// created with its missing parents, private to the user when made here. Never shared.
Result<StateDir> user_state_dir(const std::optional<std::filesystem::path>& folder, std::string_view sub_folder);

// The service's state folder <product folder>/state/<sub_folder>, shared. The state root is
// made or checked (a real folder, not a link, owned by the system or the administrators) and
// locked down to the system and the administrators on every call.
Result<StateDir> service_state_dir(std::string_view sub_folder);

// Makes the folder with its missing parents and opens it to every user for dropping files in
// (the self-update's drop folder).
Status create_shared_folder(const std::filesystem::path& path);

// The host's state folder for a command's words: the first "--state" value; else the
// service's folder "host" when this process runs as the system account or the host's service
// is installed; else the user's folder "host". Both facts are always asked.
Result<StateDir> host_state_dir(Words words);

// The folder host_state_dir would give, found without making or changing anything: for the
// commands that only read the host's state, and must not leave a folder, a key or a changed
// folder behind where there was none.
Result<StateDir> host_state_path(Words words);

// Which folder host_state_dir takes, from its three inputs.
enum class HostStateChoice { GivenFolder, ServiceFolder, UserFolder };
HostStateChoice choose_host_state(bool state_given, bool local_system, bool service_installed);

// The base folder with "Corvane" and "host" appended.
std::filesystem::path product_host_folder(const std::filesystem::path& base);

// The folder when it holds an "identity.bin" whose metadata can be read, else none.
std::optional<std::filesystem::path> folder_if_identity(const std::optional<std::filesystem::path>& folder);

// What a watcher saw of a file: its last-write time, its size and a digest of its bytes. The
// kernel's file times are coarse (a few milliseconds), so another process's edit landing in the
// same tick as the host's own write keeps the time; its size or its bytes still tell it apart.
struct FileStamp {
    std::filesystem::file_time_type written{};
    std::uintmax_t size = 0;
    std::uint64_t digest = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A 64-bit digest of the bytes (FNV-1a), to tell two versions of a small file apart.
std::uint64_t bytes_digest(std::string_view bytes);

// The stamp of the file as it is now, or none when it cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The stamp of "paired.json" in the state folder, or none when it cannot be read; the run loop
// compares successive answers to notice another process changing the file.
std::optional<FileStamp> paired_file_modified(const StateDir& state);

}  // namespace corvane::host
