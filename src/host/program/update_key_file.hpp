#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvane/base/error.hpp"
#include "corvane/host/state_dir.hpp"

// The service's files of the signed-update path that `install` and `uninstall` touch. The
// service's update watcher reads what these write.
namespace corvane::host {

// Keeps the PC's update key in the service's host state folder ("update-key.json", the key's
// text as a JSON string): the given key text (already checked) replaces the stored one; without
// one the stored key stays, and a PC without one gets none (a key is adopted only when
// `install` is given it). With a key, "update-seq.json" is raised to the current Unix time in
// seconds when it is lower, and the update folder of the program folder is made, open for users
// to drop files in. Answers whether the service holds an update key; a stored key that is not a
// key fails.
Result<bool> save_update_key(const StateDir& state, const std::optional<std::string>& key_text);

// Deletes the update folder of the program folder, the moved-aside, new and bad program copies
// and the update's result files there; never fails.
void remove_update_leftovers(const std::filesystem::path& program_folder);

}  // namespace corvane::host
